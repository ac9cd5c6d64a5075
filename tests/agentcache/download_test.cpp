#include "agentcache/refresh.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "agentcache/isolated_home.h"
#include "agentcache/loopback_http_server.h"
#include "localfs/paths.h"
#include "transfer/failure_details.h"

namespace {

using agentcache::DownloadAgentArchive;
using agentcache::DownloadInstallAgent;
using agentcache::DownloadOutcome;
constexpr agentcache::CacheUse kRefresh = agentcache::CacheUse::kRefresh;
using agentcache_test::HttpReply;
using agentcache_test::HttpRequest;
using agentcache_test::IsolatedHome;
using agentcache_test::LoopbackHttpServer;
using agentcache_test::RecordedMessages;
using agentcache_test::RecordMessage;
using agentcache_test::Reply;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;
using Lines = std::vector<std::string>;

const std::string kAdvice =
    ". Check your internet connectivity, proxy server, firewall, and virus scanner settings and "
    "rerun the installer.";
const std::string kArchiveBody = "PK\x03\x04 the agent archive's bytes";

std::string DownloadFailed(CURLcode code) {
  return std::string("Error: Download process failed - ") + curl_easy_strerror(code) + "\n\n" +
         kAdvice;
}

// The download-failure message, then libcurl's own text and where the transfer went.
testing::Matcher<Lines> DownloadFailedWithDetails(CURLcode code) {
  return testing::ElementsAre(
      DownloadFailed(code),
      testing::MatchesRegex("Details: .+ \\([a-z]+://127\\.0\\.0\\.1:[0-9]+\\)"));
}

// A status message, then the line that names the status and the server that answered it.
testing::Matcher<Lines> StatusFailed(const std::string& message, int status) {
  return testing::ElementsAre(
      message, testing::MatchesRegex("Details: the server answered " + std::to_string(status) +
                                     " \\(http://127\\.0\\.0\\.1:[0-9]+\\)"));
}

// The same reply, with its ETag line, for the HEAD and the GET of one URL.
agentcache_test::Responder Serving(const std::string& etag_header, const std::string& body) {
  return [=](const HttpRequest&) { return Reply("200 OK", etag_header, body); };
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(env_.home().c_str(), 0700), 0);
    ASSERT_EQ(localfs::MakeDirectories(env_.cache() + "installagent", 0700), 0);
  }

  // A complete cached agent recorded with the given ETag line.
  void PlaceCachedAgent(const std::string& marker) {
    WriteFile(env_.cache() + "installagent/install", "#!/bin/sh\n");
    WriteFile(env_.cache() + "installagent/old-file", "from the previous agent");
    WriteFile(env_.cache() + ".validatestring", marker);
  }

  bool Download(const LoopbackHttpServer& server) { return Fetch(server.Url("/agent"), archive()); }
  bool Fetch(const std::string& url, const std::string& archive_path) {
    const DownloadOutcome outcome = DownloadAgentArchive(
        url.c_str(), archive_path.c_str(), Access(), no_lock_, nullptr, fetched_, RecordMessage);
    // As the installation does once the new agent is in place.
    if (outcome == DownloadOutcome::kFetchedToReplaceCachedAgent) {
      agentcache::WriteValidationMarker(env_.cache(), fetched_.etag_line);
    }
    return outcome != DownloadOutcome::kFailed;
  }
  agentcache::CacheAccess Access() const {
    return {kRefresh, agentcache::CacheRefusal::kNone, env_.cache()};
  }

  std::string archive() const { return env_.scratch() / "InstallAgent.zip"; }
  std::string marker() const { return ReadFile(env_.cache() + ".validatestring"); }
  bool AgentDirectoryExists() const { return Exists(env_.cache() + "installagent"); }

  IsolatedHome env_;
  // These cases exercise the download alone; the lock is the end-to-end tests' concern.
  agentcache::CacheLock no_lock_;
  agentcache::FetchedArchive fetched_;  // the tag for the marker, and where the archive lies
};

TEST_F(DownloadTest, AFirstRunFetchesTheBodyOnTheHeadsConnectionAndRecordsTheETagLine) {
  const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", kArchiveBody));
  EXPECT_TRUE(Download(server));
  EXPECT_EQ(RecordedMessages(), Lines{});
  EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /agent", "GET /agent"}));
  const std::vector<HttpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection) << "the GET reuses the connection";
  EXPECT_EQ(ReadFile(fetched_.path), kArchiveBody) << "exactly the body, no header bytes";
  EXPECT_EQ(marker(), "ETag: \"v1\"\r");
}

TEST_F(DownloadTest, AnUnchangedETagFetchesNothingAndLeavesTheAgentAlone) {
  PlaceCachedAgent("ETag: \"v1\"\r");
  const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", kArchiveBody));
  EXPECT_TRUE(Download(server));
  EXPECT_EQ(RecordedMessages(), Lines{});
  EXPECT_EQ(server.RequestLines(), Lines{"HEAD /agent"});
  EXPECT_TRUE(Exists(env_.cache() + "installagent/old-file"));
  ASSERT_TRUE(Exists(archive()));
  EXPECT_EQ(ReadFile(archive()), "");
}

TEST_F(DownloadTest, ADifferentOrUnusableETagLineReplacesTheAgent) {
  struct Case {
    const char* what;
    std::string marker;
    std::string etag_header;
    std::string marker_after;
  };
  const std::string long_line = "ETag: \"" + std::string(60, 'a') + "\"\r\n";
  for (const Case& test_case : std::vector<Case>{
           {"changed tag", "ETag: \"v1\"\r", "ETag: \"v2\"\r\n", "ETag: \"v2\"\r"},
           {"bare LF now", "ETag: \"v1\"\r", "ETag: \"v1\"\n", "ETag: \"v1\""},
           {"name cased differently", "ETag: \"v1\"\r", "etag: \"v1\"\r\n", "etag: \"v1\"\r"},
           {"no space after the colon", "ETag: \"v1\"\r", "ETag:\"v1\"\r\n", "ETag: \"v1\"\r"},
           {"no ETag at all", "ETag: \"v1\"\r", "", "ETag: \"v1\"\r"},
           {"line too long to keep", "ETag: \"v1\"\r", long_line, "ETag: \"v1\"\r"},
       }) {
    SCOPED_TRACE(test_case.what);
    RecordedMessages().clear();
    ASSERT_EQ(localfs::MakeDirectories(env_.cache() + "installagent", 0700), 0);
    PlaceCachedAgent(test_case.marker);
    const LoopbackHttpServer server(Serving(test_case.etag_header, kArchiveBody));
    EXPECT_TRUE(Download(server));
    EXPECT_EQ(RecordedMessages(), Lines{});
    EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /agent", "GET /agent"}));
    EXPECT_TRUE(AgentDirectoryExists()) << "the installed agent stays until its successor is in";
    EXPECT_EQ(ReadFile(fetched_.path), kArchiveBody);
    EXPECT_EQ(marker(), test_case.marker_after);
  }
}

TEST_F(DownloadTest, AMarkerWithoutAnEntryScriptIsNotTrusted) {
  WriteFile(env_.cache() + ".validatestring", "ETag: \"v1\"\r");
  const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", kArchiveBody));
  EXPECT_TRUE(Download(server));
  EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /agent", "GET /agent"}));
  EXPECT_EQ(ReadFile(fetched_.path), kArchiveBody);
}

TEST_F(DownloadTest, RedirectsAreFollowedAndTheLastETagLineOfTheExchangeCounts) {
  const LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.path == "/agent") {
      return Reply("302 Found", "ETag: \"redirect\"\r\nLocation: /moved\r\n");
    }
    if (request.path == "/moved") return Reply("301 Moved", "Location: /final\r\n");
    return Reply("200 OK", "ETag: \"final\"\r\n", kArchiveBody);
  });
  EXPECT_TRUE(Download(server));
  EXPECT_EQ(RecordedMessages(), Lines{});
  EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /agent", "HEAD /moved", "HEAD /final", "GET /agent",
                                          "GET /moved", "GET /final"}));
  EXPECT_EQ(ReadFile(fetched_.path), kArchiveBody);
  EXPECT_EQ(marker(), "ETag: \"final\"\r");
}

TEST_F(DownloadTest, AFinalResponseWithoutETagLeavesTheRedirectsLine) {
  const LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.path == "/agent") return Reply("302 Found", "ETag: \"hop\"\r\nLocation: /x\r\n");
    return Reply("200 OK", "", kArchiveBody);
  });
  EXPECT_TRUE(Download(server));
  EXPECT_EQ(marker(), "ETag: \"hop\"\r");
}

TEST_F(DownloadTest, ARedirectLoopEndsAfterThirtyRedirects) {
  PlaceCachedAgent("ETag: \"v1\"\r");
  const LoopbackHttpServer server(
      [](const HttpRequest&) { return Reply("302 Found", "Location: /agent\r\n"); });
  EXPECT_FALSE(Download(server));
  EXPECT_THAT(RecordedMessages(), DownloadFailedWithDetails(CURLE_TOO_MANY_REDIRECTS));
  EXPECT_EQ(server.Requests().size(), 31u) << "the request and 30 redirects";
  EXPECT_TRUE(Exists(env_.cache() + "installagent/old-file")) << "the cache stays as it was";
}

TEST_F(DownloadTest, ARedirectToASchemeOtherThanHttpIsRefused) {
  const int ftp_port = agentcache_test::UnusedLoopbackPort();
  const LoopbackHttpServer server([ftp_port](const HttpRequest&) {
    return Reply("302 Found",
                 "Location: ftp://127.0.0.1:" + std::to_string(ftp_port) + "/agent\r\n");
  });
  EXPECT_FALSE(Download(server));
  EXPECT_THAT(RecordedMessages(), DownloadFailedWithDetails(CURLE_UNSUPPORTED_PROTOCOL));
  EXPECT_EQ(server.RequestLines(), Lines{"HEAD /agent"});
}

TEST_F(DownloadTest, TheHeadsResponseCodeDecidesBeforeAnythingIsRemoved) {
  struct Case {
    const char* status;
    bool result;
    testing::Matcher<Lines> messages;
  };
  for (const Case& test_case : std::vector<Case>{
           {"404 Not Found", false,
            StatusFailed("Could not reach the download server" + kAdvice, 404)},
           {"401 Unauthorized", false,
            StatusFailed("Error: Download process failed. Received an HTTP code: 401" + kAdvice,
                         401)},
           {"400 Bad Request", false,
            StatusFailed("Error: Download process failed. Received an HTTP code: 400" + kAdvice,
                         400)},
           {"399 Odd", true, testing::IsEmpty()},
       }) {
    SCOPED_TRACE(test_case.status);
    RecordedMessages().clear();
    ASSERT_EQ(localfs::MakeDirectories(env_.cache() + "installagent", 0700), 0);
    PlaceCachedAgent("ETag: \"old\"\r");
    const std::string status = test_case.status;
    const LoopbackHttpServer server([status](const HttpRequest& request) {
      return request.method == "HEAD" ? Reply(status, "ETag: \"new\"\r\n")
                                      : Reply("200 OK", "", kArchiveBody);
    });
    EXPECT_EQ(Download(server), test_case.result);
    EXPECT_THAT(RecordedMessages(), test_case.messages);
    if (test_case.result) {
      EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /agent", "GET /agent"}));
      EXPECT_EQ(marker(), "ETag: \"new\"\r");
    } else {
      EXPECT_EQ(server.RequestLines(), Lines{"HEAD /agent"});
      EXPECT_TRUE(Exists(env_.cache() + "installagent/old-file"));
      EXPECT_EQ(marker(), "ETag: \"old\"\r");
    }
  }
}

TEST_F(DownloadTest, AnErrorStatusOnTheGetFailsWithoutRecordingTheTag) {
  for (const char* status : {"410 Gone", "404 Not Found"}) {
    SCOPED_TRACE(status);
    RecordedMessages().clear();
    ASSERT_EQ(localfs::MakeDirectories(env_.cache() + "installagent", 0700), 0);
    PlaceCachedAgent("ETag: \"old\"\r");
    const std::string get_status = status;
    const LoopbackHttpServer server([get_status](const HttpRequest& request) {
      return request.method == "HEAD" ? Reply("200 OK", "ETag: \"new\"\r\n")
                                      : Reply(get_status, "", "<html>error page</html>");
    });
    EXPECT_FALSE(Download(server));
    const bool not_found = get_status == "404 Not Found";
    EXPECT_THAT(RecordedMessages(),
                StatusFailed(not_found ? "Could not reach the download server" + kAdvice
                                       : "Error: Download process failed. Received an HTTP code: "
                                         "410" +
                                             kAdvice,
                             not_found ? 404 : 410));
    EXPECT_EQ(marker(), "ETag: \"old\"\r");
    EXPECT_TRUE(Exists(env_.cache() + "installagent/old-file")) << "a failed update keeps it";
  }
}

TEST_F(DownloadTest, ABodyCutShortFailsWithLibcurlsText) {
  const LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.method == "HEAD") return Reply("200 OK", "ETag: \"v1\"\r\n", kArchiveBody);
    HttpReply reply = Reply("200 OK", "ETag: \"v1\"\r\n", kArchiveBody);
    reply.body.resize(5);
    reply.then = HttpReply::Then::kClose;
    return reply;
  });
  EXPECT_FALSE(Download(server));
  EXPECT_THAT(RecordedMessages(), DownloadFailedWithDetails(CURLE_PARTIAL_FILE));
  EXPECT_FALSE(Exists(env_.cache() + ".validatestring"));
}

TEST_F(DownloadTest, AFullDiskFailsTheDownloadWhereverTheBytesAreHeld) {
  struct stat full_device {};
  if (stat("/dev/full", &full_device) != 0 || !S_ISCHR(full_device.st_mode)) {
    GTEST_SKIP() << "no /dev/full here to stand for a full disk";
  }
  // A small body is still in the stream's buffer when the transfer ends and fails only
  // when it is flushed; a larger one already while libcurl hands over its bytes.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    RecordedMessages().clear();
    const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", std::string(size, 'z')));
    // A run that fetches its agent for itself writes into the work directory's archive file.
    const agentcache::CacheAccess run_private{agentcache::CacheUse::kIgnore,
                                              agentcache::CacheRefusal::kNotOwn, ""};
    EXPECT_EQ(DownloadAgentArchive(server.Url("/agent").c_str(), "/dev/full", run_private, no_lock_,
                                   nullptr, fetched_, RecordMessage),
              DownloadOutcome::kFailed);
    // Whether the flush or libcurl's write found it, the details name the disk's error.
    EXPECT_EQ(RecordedMessages(),
              (Lines{DownloadFailed(CURLE_WRITE_ERROR),
                     "Details: No space left on device while writing /dev/full"}));
    EXPECT_FALSE(Exists(env_.cache() + ".validatestring"));
  }
}

TEST_F(DownloadTest, AnArchivePathThatCannotBeCreatedIsReportedBeforeAnyRequest) {
  const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", kArchiveBody));
  const std::string archive_path = env_.scratch() / "missing/InstallAgent.zip";
  EXPECT_FALSE(Fetch(server.Url("/agent"), archive_path));
  EXPECT_EQ(RecordedMessages(),
            Lines{std::string("Internal Error: Failed to create local download cache - ") +
                  std::strerror(ENOENT) + ".\n\nPlease rerun the installer."});
  EXPECT_EQ(server.RequestLines(), Lines{});
}

TEST_F(DownloadTest, AnUnreachableServerOrAnEmptyUrlFailsWithLibcurlsText) {
  const std::string unreachable =
      "http://127.0.0.1:" + std::to_string(agentcache_test::UnusedLoopbackPort()) + "/agent";
  EXPECT_FALSE(Fetch(unreachable, archive()));
  EXPECT_THAT(RecordedMessages(), DownloadFailedWithDetails(CURLE_COULDNT_CONNECT));

  RecordedMessages().clear();
  EXPECT_FALSE(Fetch("", archive()));
  EXPECT_EQ(RecordedMessages(), Lines{DownloadFailed(CURLE_URL_MALFORMAT)});
}

TEST_F(DownloadTest, TheUrlVariableReplacesTheDefaultEvenWhenEmpty) {
  const LoopbackHttpServer server(Serving("ETag: \"v1\"\r\n", kArchiveBody));
  {
    const testing_support::ScopedEnvironment url("QX_INTERNAL_INSTALL_AGENT_URL",
                                                 server.Url("/from-variable"));
    EXPECT_EQ(DownloadInstallAgent(archive().c_str(), Access(), no_lock_, nullptr, fetched_,
                                   RecordMessage),
              DownloadOutcome::kFetchedToReplaceCachedAgent);
  }
  EXPECT_EQ(server.RequestLines(), (Lines{"HEAD /from-variable", "GET /from-variable"}));
  {
    const testing_support::ScopedEnvironment url("QX_INTERNAL_INSTALL_AGENT_URL", "");
    EXPECT_EQ(DownloadInstallAgent(archive().c_str(), Access(), no_lock_, nullptr, fetched_,
                                   RecordMessage),
              DownloadOutcome::kFailed);
  }
  EXPECT_EQ(RecordedMessages(), Lines{DownloadFailed(CURLE_URL_MALFORMAT)});
}

// Each line names where the failure lies and what the user may do, never a credential.
TEST(FailureDetailsLine, NamesTheFailingPartAndNeverCredentials) {
  using transfer::FailureContext;
  using transfer::FailureDetailsLine;
  EXPECT_EQ(FailureDetailsLine(CURLE_RECV_ERROR, "Proxy CONNECT aborted",
                               FailureContext{"https://u:pw@h.test/a", 407, "", ""}),
            "Details: Proxy CONNECT aborted (https://h.test:443) (proxy answered 407)");
  EXPECT_EQ(FailureDetailsLine(CURLE_RECV_ERROR, "got 4070\x1b\n",
                               FailureContext{"http://h.test:8/", 0, "", ""}),
            "Details: got 4070? (http://h.test:8)");
  EXPECT_EQ(FailureDetailsLine(CURLE_RECV_ERROR, curl_easy_strerror(CURLE_RECV_ERROR),
                               FailureContext{"http://h.test/", 0, "", ""}),
            "");
  EXPECT_EQ(FailureDetailsLine(CURLE_RECV_ERROR, "CONNECT tunnel failed, response 407",
                               FailureContext{"https://h.test/a?token=1", 407,
                                              "https://me:secret@proxy.test:3129", ""}),
            "Details: CONNECT tunnel failed, response 407 (proxy https://proxy.test:3129); the "
            "proxy asks for credentials: give them as https://USER:PASSWORD@HOST:PORT in the "
            "proxy variable");
  EXPECT_EQ(FailureDetailsLine(CURLE_COULDNT_CONNECT, "Failed to connect to proxy.test",
                               FailureContext{"https://h.test/", 0, "proxy.test:8080", ""}),
            "Details: Failed to connect to proxy.test (proxy http://proxy.test:8080)");
  EXPECT_EQ(FailureDetailsLine(CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem",
                               FailureContext{"https://h.test/", 0, "", "/etc/ca.pem"}),
            "Details: SSL certificate problem (https://h.test:443); the trusted certificates "
            "are those in /etc/ca.pem, and SSL_CERT_FILE selects another bundle");
  EXPECT_EQ(transfer::StatusDetailsLine(503, "https://h.test:443", ""),
            "Details: the server answered 503 (https://h.test:443)");
}

// The proxy is libcurl's choice from the environment, so that its failure can be named.
TEST(ProxyFromEnvironment, FollowsTheVariablesLibcurlReads) {
  using transfer::ProxyFromEnvironment;
  const testing_support::ScopedEnvironment https_proxy("https_proxy", "http://p.test:1");
  const testing_support::ScopedEnvironment all_proxy("all_proxy", "http://all.test:2");
  const testing_support::ScopedEnvironment no_proxy("no_proxy", "skip.test, .inner.test");
  EXPECT_EQ(ProxyFromEnvironment("https://h.test/a"), "http://p.test:1");
  EXPECT_EQ(ProxyFromEnvironment("http://h.test/a"), "http://all.test:2");
  EXPECT_EQ(ProxyFromEnvironment("https://skip.test/"), "");
  EXPECT_EQ(ProxyFromEnvironment("https://a.inner.test/"), "");
  EXPECT_EQ(ProxyFromEnvironment("https://notskip.test/"), "http://p.test:1");
}

}  // namespace
