// The plug-in module itself: the exported functions live in the proxy's
// static library (mproxy/plugin/exports.cc), linked whole into this module.
// Loading and unloading the module do nothing of the proxy's own.
