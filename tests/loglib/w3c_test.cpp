#include "loglib/w3c.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "loglib/logger.h"
#include "tests/support/temp_dir.h"

namespace loglib {
namespace {

using ovtest::TempDir;
namespace fs = std::filesystem;

// 2025-03-04 10:11:12 UTC.
const TimePoint kWhen = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours(10) +
                        std::chrono::minutes(11) + std::chrono::seconds(12) + std::chrono::milliseconds(345);

const std::string kDashes = " - - - - - - - - - - - - - - - - - -";

std::string render(std::string_view json) {
  std::string out;
  w3cFormatter(out, json, kWhen);
  return out;
}

TEST(W3C, Encodings) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  } cases[] = {
      {w3cFieldOrDash, "", "-"},
      {w3cFieldOrDash, "/a b/c?d", "/a+b/c%3Fd"},
      {w3cFieldOrDash, "AZaz09-._~", "AZaz09-._~"},
      {w3cFieldOrDash, "%2F+é", "%252F%2B%C3%A9"},
      {w3cString, "", "-"},
      {w3cString, R"(say "hi")", R"("say ""hi""")"},
      {w3cString, "a\nb\tc", R"("a\nb\tc")"},
      {w3cControlEscape, "plain \"text\" é", "plain \"text\" é"},
      {w3cControlEscape, std::string("\r\n\t\x01\x7f", 5), R"(\r\n\t\x01\x7f)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

// Text is passed over eight bytes at a time: a byte to escape at any place of a word, beside
// bytes of UTF-8 above 0x7f, must be found.
TEST(W3C, EscapesAtEveryPlaceOfAWord) {
  struct Special {
    char byte;
    std::string control, inString;  // as w3cControlEscape and inside w3cString write it
  } specials[] = {{'\x01', "\\x01", "\\x01"}, {'\x1f', "\\x1f", "\\x1f"}, {'\x7f', "\\x7f", "\\x7f"}, {'"', "\"", "\"\""}};
  for (const Special& sp : specials) {
    for (size_t at = 0; at < 20; ++at) {
      std::string text = "\xc3\xa9" + std::string(18, 'x');
      text[at] = sp.byte;
      const std::string prefix = text.substr(0, at), suffix = text.substr(at + 1);
      SCOPED_TRACE(testing::Message() << at << " " << sp.control);
      EXPECT_EQ(w3cControlEscape(text), prefix + sp.control + suffix);
      EXPECT_EQ(w3cString(text), '"' + prefix + sp.inString + suffix + '"');
    }
  }
}

TEST(W3C, FieldLines) {
  struct Case {
    std::string json, want;
  } cases[] = {
      // No listed key but "service": date, time, seventeen dashes and the sender.
      {R"({"time":"t","level":"info","other":"x"})", "2025-03-04 10:11:12" + kDashes + "\r\n"},
      {R"({"time":"t","level":"info","service":"svc","clientIp":"10.0.0.1","username":"bob","serverIp":"10.0.0.2",)"
       R"("serverPort":443,"method":"GET","path":"/a b/c?d","queryString":"q=1","statusCode":200,)"
       R"("srvToCliBytes":512,"cliToSrvBytes":64,"latencyMillisec":15,"userAgent":"curl \"x\"","nodeId":"n1",)"
       R"("sessionId":"s1","protocol":"HTTP/1.1","latencyHuman":"15ms","comment":"a\nb\tc"})",
       "2025-03-04 10:11:12 10.0.0.1 bob 10.0.0.2 443 GET /a+b/c%3Fd q%3D1 200 512 64 15 \"curl \"\"x\"\"\" n1 s1 "
       "HTTP/1.1 svc \"15ms\" \"a\\nb\\tc\"\r\n"},
      // The second key of a column serves only when the first is empty; the last pair of a key counts.
      {R"({"time":"t","statusCode":"","status":404,"relPath":"/r","comment":"one","comment":"two"})",
       "2025-03-04 10:11:12 - - - - - /r - 404 - - - - - - - - - \"two\"\r\n"},
      {R"({"time":"t","path":"/p","relPath":"/r","queryString":"","relTargetPath":"/t"})",
       "2025-03-04 10:11:12 - - - - - /p /t - - - - - - - - - - -\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.json), c.want) << c.json;
}

TEST(W3C, EntriesWithAMessageBecomeCommentLines) {
  EXPECT_EQ(render(R"({"time":"t","level":"warn","service":"svc","n":3,"k":"a\nb","msg":"m1","message":"m\t2"})"),
            "# 2025-03-04 10:11:12 warn {service:\"svc\" n:3 k:\"a\\nb\"} > m\\t2\r\n");
  EXPECT_EQ(render(R"({"time":"t","level":"info","_msg":"only"})"), "# 2025-03-04 10:11:12 info > only\r\n");
}

TEST(W3C, LinesWithoutATimePassUnchanged) {
  EXPECT_EQ(render("not json\n"), "not json\n");
  EXPECT_EQ(render("{\"level\":\"info\"}\n"), "{\"level\":\"info\"}\n");
}

TEST(W3C, HeaderBlock) {
  EXPECT_EQ(w3cHeader("svc", kWhen),
            "#svc\r\n#Version: 1.0\r\n#Date: 2025-03-04 10:11:12\r\n#Fields: date time c-ip cs-username s-ip s-port "
            "cs-method cs-uri-stem cs-uri-query sc-status sc-bytes cs-bytes time-taken cs(UserAgent) x-node x-session "
            "x-protocol x-sender x-latency-human x-comment\r\n");
}

std::shared_ptr<Logger> w3cLogger(const std::string& dir, int64_t maxSize = 0, int keep = 0) {
  FileOptions fo;
  fo.LogDir = dir;
  fo.MaxSizeInBytes = maxSize;
  fo.MaxFilesToKeep = keep;
  auto r = New("web", {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true)});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : nullptr;
}

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& n : ovtest::listDir(dir))
    if (!fs::is_symlink(dir + "/" + n)) out.push_back(n);
  return out;
}

TEST(W3C, LoggerWritesRotatedLogFilesWithAHeaderEach) {
  TempDir dir;
  auto lg = w3cLogger(dir.path(), 300, 1);
  ASSERT_TRUE(lg);
  for (int i = 0; i < 12; ++i) lg->Inf()->Str("path", "/p").Num("statusCode", 200 + i).Write();
  lg->Close();
  ASSERT_TRUE(fs::is_symlink(dir / "web.log"));
  const std::string current = fs::read_symlink(dir / "web.log").string();
  EXPECT_TRUE(std::regex_match(current, std::regex(R"(web\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log)"))) << current;
  const std::string text = ovtest::readFile(dir / current);
  EXPECT_THAT(text, testing::StartsWith("#web\r\n#Version: 1.0\r\n#Date: "));
  EXPECT_THAT(text, testing::HasSubstr(" - - - - - /p - 211 - - - - - - - web - -\r\n"));
  // A rotation happened (files are named per second, so they may share a name and one file).
  EXPECT_LE(logFiles(dir.path()).size(), 2u);
}

// Runs `argv` and returns its exit status.
int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  cmd += ">/dev/null 2>&1";
  return WEXITSTATUS(std::system(cmd.c_str()));
}

// GoAccess reads the files with a log format matching the field line and counts what it parsed.
TEST(W3C, GoAccessReadsTheFiles) {
  if (run({"sh", "-c", "command -v goaccess >/dev/null"}) != 0) GTEST_SKIP() << "goaccess is not installed";
  TempDir dir;
  auto lg = w3cLogger(dir.path());
  ASSERT_TRUE(lg);
  struct Request {
    std::string path;
    int status;
  } requests[] = {{"/a b/c?d", 200}, {"/index.html", 200}, {"/index.html", 304}, {"/missing", 404}, {"/err", 500}};
  for (const auto& r : requests)
    lg->Inf()
        ->Str("clientIp", "10.0.0.7")
        .Str("method", "GET")
        .Str("path", r.path)
        .Num("statusCode", r.status)
        .Num("srvToCliBytes", 100)
        .Num("latencyMillisec", 5)
        .Str("userAgent", "curl/8")
        .Write();
  lg->Close();
  const std::string out = dir / "report.json";
  ASSERT_EQ(run({"goaccess", dir / "web.log", "--log-format=%d %t %h %^ %^ %^ %m %U %^ %s %b %^ %T %^", "--date-format=%Y-%m-%d",
                 "--time-format=%H:%M:%S", "--no-global-config", "-o", out}),
            0);
  const auto report = nlohmann::json::parse(ovtest::readFile(out));
  EXPECT_EQ(report["general"]["total_requests"], 5);
  EXPECT_EQ(report["general"]["valid_requests"], 5);
  EXPECT_EQ(report["general"]["failed_requests"], 0);
  std::map<std::string, int> paths;
  for (const auto& panel : {"requests", "not_found"})
    for (const auto& d : report[panel]["data"]) paths[d["data"]] += d["hits"]["count"].get<int>();
  // GoAccess decodes %3F but keeps "+" as it is.
  EXPECT_EQ(paths, (std::map<std::string, int>{{"/a+b/c?d", 1}, {"/index.html", 2}, {"/missing", 1}, {"/err", 1}}));
  std::map<std::string, int> statuses;
  for (const auto& group : report["status_codes"]["data"])
    for (const auto& item : group["items"]) statuses[item["data"].get<std::string>().substr(0, 3)] += item["hits"]["count"].get<int>();
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"200", 2}, {"304", 1}, {"404", 1}, {"500", 1}}));
}

}  // namespace
}  // namespace loglib
