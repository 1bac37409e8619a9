// dygraphs was not found at build time: the console shows no plots.
