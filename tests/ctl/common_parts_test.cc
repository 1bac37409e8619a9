// The pure parts of the tool (tools/mproxyctl/lib): showing answers safely, CSV,
// JSON texts, pipe names, counter steps and the answer-pipe parser.
#include <gtest/gtest.h>

#include <string>

#include "framework/esb.h"
#include "framework/reference/message.h"
#include "framework/reference/pack.h"
#include "tools/mproxyctl/lib/answer_parse.h"
#include "tools/mproxyctl/lib/output.h"
#include "tools/mproxyctl/lib/pipe_names.h"
#include "tools/mproxyctl/lib/rates.h"

namespace {

TEST(Visible, NoControlByteReachesTheTerminal) {
  static const struct {
    // std::string rather than const char*, because one input holds a zero byte: "nul\0end" is
    // given with its length of 7, where a plain C string would end after "nul".
    std::string in, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"\x1b[2J\x1b]0;owned\x07", "\\e[2J\\e]0;owned\\x07"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\u009b31m"},       // CSI as UTF-8
      {"C:\\dir\\file", "C:\\dir\\file"},  // a backslash stays
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays
      {"\xc6\xe4\xcb\xfb", "\xc6\xe4\xcb\xfb"},    // GBK stays
  };
  for (const auto& c : cases) {
    // The failure message prints the input through Visible as well, so a failing case does not
    // send its raw bytes to the terminal.
    EXPECT_EQ(tools::Visible(c.in), c.shown) << "case " << tools::Visible(c.in);
    for (char ch : tools::Visible(c.in)) {
      // Where char is signed, the byte C3 is -61 and would count as below 0x20; as unsigned it is
      // 195, and UTF-8 and GBK bytes pass.
      unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << "raw control byte for case " << c.shown;
    }
  }
  // Tables, records and CSV show cells the same way.
  EXPECT_EQ(tools::FormatTable({"h"}, {{"\x1b"}}).find('\x1b'), std::string::npos);
  EXPECT_EQ(tools::FormatRecord({"h"}, {"\x1b"}), "h  \\e\n");
  // Column names are treated like cells, and a table without rows still gives its header line.
  EXPECT_EQ(tools::FormatCsv({"h\x1b"}, {}), "h\\e\r\n");
}

TEST(FormatCsv, QuotesWhatNeedsIt) {
  // A comma or a quote puts the cell in quotes, with inner quotes doubled. The line break needs
  // none: it is shown as a backslash and an n, so no real break is left in the cell. An empty cell
  // leaves nothing after its comma.
  EXPECT_EQ(tools::FormatCsv({"name", "value"}, {{"a", "1"}, {"b,c", "say \"hi\""}, {"line\nbreak", ""}}),
            "name,value\r\na,1\r\n\"b,c\",\"say \"\"hi\"\"\"\r\nline\\nbreak,\r\n");
}

TEST(FormatTable, KeepsOneShapeForAnyNumberOfColumns) {
  // Six columns of width one: the rule under the header is as wide as each column, two spaces
  // stand between columns and none after the last.
  const std::string t = tools::FormatTable({"a", "b", "c", "d", "e", "f"}, {{"1", "2", "3", "4", "5", "x"}});
  EXPECT_EQ(t, "a  b  c  d  e  f\n-  -  -  -  -  -\n1  2  3  4  5  x\n");
}

TEST(JsonText, EveryByteComesBackAsOneCharacter) {
  EXPECT_EQ(tools::JsonText("ascii \xc3\xa9"), "ascii \xc3\xa9");
  // GBK bytes C6 E4 become U+00C6 U+00E4 in UTF-8.
  EXPECT_EQ(tools::JsonText("\xc6\xe4"), "\xc3\x86\xc3\xa4");
  // An overlong form and a lone continuation byte are not UTF-8.
  EXPECT_EQ(tools::JsonText("\xc0\xaf"), "\xc3\x80\xc2\xaf");
  // The byte value is taken as the code point: 80 becomes U+0080, which UTF-8 writes as C2 80. C0
  // AF above likewise gives two characters, not the slash it would spell in overlong form.
  EXPECT_EQ(tools::JsonText("\x80"), "\xc2\x80");
}

TEST(ParseProxyPipe, TellsTheIdentitiesApart) {
  static const struct {
    const char* pipe;
    // Two separate answers: proxy is the return value, whether the pipe is a proxy's at all; split
    // tells whether its name could be divided into NAME#ID twice. A pipe such as a#b#c_pipe is a
    // proxy's but stays undivided.
    bool proxy, split;
    const char* app;
    const char* server;
  } cases[] = {
      {"ord#1#gw#3_pipe", true, true, "ord#1", "gw#3"},
      {"ord#1#gw#3_outpipe", false, false, "", ""},
      {"esb_local_manage_client:17", false, false, "", ""},
      {"a#b#c_pipe", true, false, "", ""},       // two '#': ambiguous
      {"#1#gw#3_pipe", true, false, "", ""},     // empty name
      {"ord##gw#3_pipe", true, false, "", ""},   // empty id
      {"ord#1#gw#_pipe", true, false, "", ""},
      {"_pipe", false, false, "", ""},
  };
  for (const auto& c : cases) {
    // A new entry for each case: when the name cannot be divided, app and server are expected to
    // be empty, and values from the case before would hide a mistake.
    tools::ProxyEntry e;
    EXPECT_EQ(tools::ParseProxyPipe(c.pipe, &e), c.proxy) << c.pipe;
    if (!c.proxy) continue;
    EXPECT_EQ(e.split, c.split) << c.pipe;
    EXPECT_EQ(e.app, c.app) << c.pipe;
    EXPECT_EQ(e.server, c.server) << c.pipe;
  }
}

TEST(CounterStep, GrowthWrapAndRestart) {
  static const struct {
    int32_t before, after;
    tools::CounterStep::Kind kind;
    // The distance modulo 2^32. From 2147483600 to -2147483596: the latter is 2147483700 as an
    // unsigned number, so the counter grew by 100.
    uint32_t increase;
  } cases[] = {
      {5, 5, tools::CounterStep::kGrew, 0},
      {5, 105, tools::CounterStep::kGrew, 100},
      {2147483600, -2147483596, tools::CounterStep::kWrapped, 100},  // past 2147483647
      {2147483647, -2147483648, tools::CounterStep::kWrapped, 1},
      {-2147483548, -2147483448, tools::CounterStep::kGrew, 100},    // after a wrap
      {999, 3, tools::CounterStep::kReset, 0},                      // a restarted host
      {-5, -7, tools::CounterStep::kReset, 0},
  };
  for (const auto& c : cases) {
    tools::CounterStep s = tools::Step(c.before, c.after);
    EXPECT_EQ(s.kind, c.kind) << c.before << " -> " << c.after;
    // After a reset the distance means nothing, so only the kind is checked.
    if (c.kind != tools::CounterStep::kReset) {
      EXPECT_EQ(s.increase, c.increase) << c.before << " -> " << c.after;
    }
  }
  int32_t v = 0;
  // The whole int32 range is accepted, the negative end included, since a wrapped counter is
  // printed as a negative number. One above 2147483647 is refused, and so are digits followed by
  // other text.
  EXPECT_TRUE(tools::ParseCounter("-2147483648", &v));
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_FALSE(tools::ParseCounter("2147483648", &v));
  EXPECT_FALSE(tools::ParseCounter("12a", &v));
}

// Two samples of an answer: rates per second of the counting cells, none
// where the process restarted, before the first sample or over no time.
TEST(AnswerRates, PerSecondOverTheIntervalAndNoneAcrossARestart) {
  using Counted = tools::AnswerRates::Counted;
  // Only the column names are filled in; AnswerRates is given names and cell texts to work from.
  auto table = [](std::vector<std::string> names, std::vector<std::vector<std::string>> rows) {
    plexa::reference::Table t;
    for (const std::string& n : names) t.columns.push_back({n});
    t.rows = std::move(rows);
    return t;
  };
  static const struct {
    const char* what;
    Counted counted;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> before, after;
    double interval_s;
    bool restarted;
    // -1 can stand for "none" because no real rate is negative. One counter that goes back takes
    // the rates from the whole sample: req_count rises from 10 to 30, yet gets none because
    // res_count fell from 9 to 2.
    std::vector<std::vector<double>> rates;  // -1: none
  } cases[] = {
      {"status over 2 s", Counted::kStatusColumns, {"req_count", "res_count"}, {{"10", "4"}}, {{"30", "4"}}, 2.0, false,
       {{10.0, 0.0}}},
      {"over half a second", Counted::kStatusColumns, {"req_count"}, {{"10"}}, {{"11"}}, 0.5, false, {{2.0}}},
      {"through the wrap", Counted::kStatusColumns, {"req_count"}, {{"2147483647"}}, {{"-2147483646"}}, 1.0, false,
       {{3.0}}},
      {"a counter went back", Counted::kStatusColumns, {"req_count", "res_count"}, {{"10", "9"}}, {{"30", "2"}}, 1.0,
       true, {{-1, -1}}},
      {"no time between", Counted::kStatusColumns, {"req_count"}, {{"1"}}, {{"5"}}, 0.0, false, {{-1}}},
      {"a text is no counter", Counted::kStatusColumns, {"name"}, {{"a"}}, {{"b"}}, 1.0, false, {{-1}}},
      {"workers' ProcessTimes only", Counted::kWorkerProcessTimes, {"ThreadNo", "ProcessTimes", "QueLen"},
       {{"0", "5", "1"}, {"1", "8", "0"}}, {{"0", "9", "7"}, {"1", "8", "0"}}, 4.0, false, {{-1, 1.0, -1}, {-1, 0.0, -1}}},
      {"a worker more", Counted::kWorkerProcessTimes, {"ThreadNo", "ProcessTimes"}, {{"0", "5"}},
       {{"0", "6"}, {"1", "0"}}, 1.0, true, {{-1, -1}, {-1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The object remembers the sample of the previous call, so each case needs its own; otherwise
    // its first sample would be compared with the last one of another case.
    tools::AnswerRates rates(c.counted);
    // Starts as true, so the check after the first call shows that Next itself writes false.
    bool restarted = true;
    for (const auto& row : rates.Next(table(c.columns, c.before), 0, &restarted)) {
      for (const auto& r : row) EXPECT_FALSE(r.has_value());  // nothing before the first sample
    }
    EXPECT_FALSE(restarted);
    // The increase divided by the interval: 10 to 30 over 2 s is 10 per second, and a worker's 5
    // to 9 over 4 s is 1. Over 0 s there is no rate, but that is not a restart.
    const auto got = rates.Next(table(c.columns, c.after), c.interval_s, &restarted);
    EXPECT_EQ(restarted, c.restarted);
    // The result has the shape of the later sample: with a worker more, two rows come back
    // although the first sample had one. The sizes are asserted because the loops index both
    // sides.
    ASSERT_EQ(got.size(), c.rates.size());
    for (size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].size(), c.rates[r].size());
      for (size_t k = 0; k < got[r].size(); ++k) {
        if (c.rates[r][k] < 0) {
          EXPECT_FALSE(got[r][k].has_value()) << r << "," << k;
        } else {
          // Asserted, not just expected: the next line reads the optional, which must hold a
          // value.
          ASSERT_TRUE(got[r][k].has_value()) << r << "," << k;
          EXPECT_DOUBLE_EQ(*got[r][k], c.rates[r][k]) << r << "," << k;
        }
      }
    }
  }
}

TEST(ParseReply, HeartbeatsLateAnswersAndOurs) {
  plexa::reference::PackService pack;
  plexa::reference::Table t;
  EXPECT_EQ(tools::ParseReply(pack, tools::kHeartbeat, 15, 1, &t), tools::Reply::kHeartbeat);
  // Bytes that are no message are foreign, not late.
  EXPECT_EQ(tools::ParseReply(pack, "garbage", 7, 1, &t), tools::Reply::kForeign);

  plexa::reference::Table answer;
  answer.columns.push_back({"x", 'S', 255, 4});
  answer.rows.push_back({"42"});
  const std::string packet = plexa::reference::BuildTable(pack, 2, answer);
  // Builds the bytes of a reply with the given sequence number, with or without the packet, so
  // that the cases below differ in just these two things.
  auto message_with = [&](int32_t sequence, bool with_packet) {
    plexa::reference::Message m;
    m.Prepare(1, 1);
    m.GetItem(tools::kSequenceTag)->SetInt(sequence, 0);
    // The length is passed along because the packet is raw data, not text that ends at a zero
    // byte.
    if (with_packet) m.GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t length = 0;
    const char* bytes = m.GetBuffer(&length);
    // Copied into a string, since the message is local and goes away when the lambda returns.
    return std::string(bytes, static_cast<size_t>(length));
  };
  const std::string late = message_with(6, true);
  // Sequence 6 while 7 is awaited: an answer to an earlier request, put aside even though it
  // carries a complete packet.
  EXPECT_EQ(tools::ParseReply(pack, late.data(), static_cast<uint32_t>(late.size()), 7, &t), tools::Reply::kLate);
  const std::string empty = message_with(7, false);
  EXPECT_EQ(tools::ParseReply(pack, empty.data(), static_cast<uint32_t>(empty.size()), 7, &t),
            tools::Reply::kNoPacket);
  const std::string ours = message_with(7, true);
  // The right number and a packet: only now is the table read. It is the same t as in the calls
  // before, and exactly one row shows that nothing was left over from them.
  ASSERT_EQ(tools::ParseReply(pack, ours.data(), static_cast<uint32_t>(ours.size()), 7, &t), tools::Reply::kAnswer);
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], "42");
}

}  // namespace
