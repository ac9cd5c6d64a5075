#!/usr/bin/python3
"""The per-user agent cache filled over HTTP from the scripted server.

A launcher file without a local agent archive asks the server with HEAD, compares the
ETag line with the validation marker, and only when the cached agent is missing or out
of date removes it, fetches the archive with GET on the same connection, records the
ETag line and unpacks the archive into the cache.
"""

import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from launcher_harness import (AGENT_PATH, CACHE_ROOT, CURLE_COULDNT_CONNECT, CURLE_GOT_NOTHING,
                              CURLE_PARTIAL_FILE, CURLE_RECV_ERROR, CURLE_URL_MALFORMAT,
                              DOWNLOAD_FAILED_PREFIX, not_found_lines, DetailsLine,
                              LauncherTestCase, closed_port, curl_error_text,
                              download_failed_tail_lines, http_code_failed_lines,
                              make_agent_archive, run_main, tree_snapshot)
from scripted_server import (Reply, ScriptedServer, redirect, response, routes, sequence,
                             serve_archive)

HEAD = ("HEAD", AGENT_PATH)
GET = ("GET", AGENT_PATH)
AGENT_V1 = make_agent_archive("v1")
AGENT_V2 = make_agent_archive("v2")


class DownloadTestCase(LauncherTestCase):
    def setUp(self):
        super().setUp()
        self.launcher = self.ws.pack()
        self.server = ScriptedServer(serve_archive(AGENT_V1, etag=b'"v1"')).start()
        self.addCleanup(self.server.stop)

    def serve(self, handler):
        self.server.set_handler(handler)
        self.server.clear()

    def run_launcher(self, args=(), **options):
        options.setdefault("url", self.server.url())
        return self.ws.run(self.launcher, args=args, **options)

    def assertDownloadedAndRan(self, result, ident, marker, requests=(HEAD, GET)):
        self.assertSucceeded(result)
        self.assertRequests(self.server, requests)
        self.assertAgentRanFromCache(result, ident=ident)
        self.assertEqual(self.ws.marker(), marker)
        self.assertWorkDirectoryGone(result)

    def assertReused(self, result, ident, before, arguments=()):
        """The cached agent was current: HEAD only, no unzip run on it, nothing changed."""
        self.assertSucceeded(result)
        self.assertRequests(self.server, [HEAD])
        self.assertAgentRanFromCache(result, arguments=arguments, ident=ident)
        self.assertEqual(len(result.unzip_calls), 1, "only the self-extraction may run unzip\n"
                         + result.describe())
        self.assertEqual(tree_snapshot(self.ws.cache_dir()), before)
        self.assertWorkDirectoryGone(result)

    def assertTransferFailed(self, result, curl_code, details=(DetailsLine(),)):
        """The download-failure message: fixed prefix, libcurl's text, the fixed tail; details;
        the closing line.

        The text must be libcurl's for curl_code (where libcurl can be asked here), or at
        least be there."""
        lines = result.stderr_lines
        self.assertEqual(len(lines), 4 + len(details), result.describe())
        self.assertTrue(lines[0].startswith(DOWNLOAD_FAILED_PREFIX), result.describe())
        self.assertGreater(len(lines[0]), len(DOWNLOAD_FAILED_PREFIX),
                           "no library text in the download-failure message")
        expected_text = curl_error_text(curl_code)
        if expected_text is not None:
            self.assertEqual(lines[0], DOWNLOAD_FAILED_PREFIX + expected_text)
        self.assertEqual(lines[1:],
                         download_failed_tail_lines() + list(details) + ["Installation failed."])
        self.assertEqual(result.status, 255, result.describe())
        self.assertEqual(result.stdout, b"")
        self.assertIsNone(result.agent, "the agent ran after a failed download")
        self.assertWorkDirectoryGone(result)

    def assertDownloadFailed(self, result, lines):
        self.assertFailedWith(result, lines)
        self.assertIsNone(result.agent, "the agent ran after a failed download")
        self.assertWorkDirectoryGone(result)


class FirstRunTests(DownloadTestCase):
    def test_first_run_fetches_and_caches_the_agent(self):
        result = self.run_launcher(args=["-x", "y z"])
        self.assertSucceeded(result)
        self.assertRequests(self.server, [HEAD, GET])
        self.assertAgentRanFromCache(result, arguments=["-x", "y", "z"], ident="v1")
        self.assertEqual(self.ws.marker(), b'ETag: "v1"\r')
        cache = self.ws.cache_dir()
        self.assertEqual(sorted(os.listdir(cache)), [".lock", ".validatestring", "installagent"])
        # The lock file: made empty and private, never written.
        lock = os.lstat(os.path.join(cache, ".lock"))
        self.assertEqual((stat.S_ISREG(lock.st_mode), stat.S_IMODE(lock.st_mode), lock.st_size),
                         (True, 0o600, 0))
        self.assertEqual(sorted(os.listdir(self.ws.agent_dir())),
                         ["agent-version.txt", "install"])
        with open(os.path.join(self.ws.agent_dir(), "install"), "rb") as stream:
            self.assertIn(b"Test install agent", stream.read())
        work = os.path.dirname(result.agent.bundle_path)
        self.assertEqual([call.argv for call in result.unzip_calls], [
            ["-qq", result.unzip_calls[0].parents_file, "-d", work],
            ["-qq", "-o", self.ws.cache_dir() + "InstallAgent.zip.partial", "-d",
             self.ws.agent_dir() + ".new"]])
        # The download, whole, was the archive to check; nothing of it stays.
        self.assertFalse(os.path.lexists(self.ws.cache_dir() + "InstallAgent.zip.partial"))
        self.assertWorkDirectoryGone(result)

    def test_cache_directories_are_private(self):
        self.run_launcher()
        # As an older launcher left it under a umask of 002: replaced, not run, nor given up.
        os.chmod(self.ws.agent_dir(), 0o775)
        self.server.clear()
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        path = self.ws.home
        for component in (CACHE_ROOT + "installagent").split("/"):
            path = os.path.join(path, component)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o700, path)

    def test_requests_are_plain_and_unconditional(self):
        self.run_launcher()
        for request in self.server.requests:
            self.assertEqual(request.version, "HTTP/1.1")
            self.assertIsNone(request.header("If-None-Match"))
            self.assertIsNone(request.header("If-Modified-Since"))
            self.assertEqual(request.header("Host"), "127.0.0.1:%d" % self.server.port)

    def test_cached_agent_without_its_entry_script_is_fetched_again(self):
        self.run_launcher()
        os.remove(os.path.join(self.ws.agent_dir(), "install"))
        self.server.clear()
        result = self.run_launcher()
        self.assertDownloadedAndRan(result, "v1", b'ETag: "v1"\r')


class ValidationTests(DownloadTestCase):
    def test_unchanged_etag_reuses_the_cached_agent(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        for _ in range(2):
            self.server.clear()
            self.assertReused(self.run_launcher(args=["again"]), "v1", before, ["again"])

    def test_changed_etag_replaces_the_cached_agent(self):
        first = make_agent_archive("v1", extra={"stale.txt": b"only in v1\n"})
        self.serve(serve_archive(first, etag=b'"v1"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        self.serve(serve_archive(AGENT_V2, etag=b'"v2"'))
        result = self.run_launcher()
        self.assertDownloadedAndRan(result, "v2", b'ETag: "v2"\r')
        self.assertFalse(os.path.exists(os.path.join(self.ws.agent_dir(), "stale.txt")),
                         "files of the old agent survived the replacement")
        # The old agent went aside once the new one was unpacked, and then away.
        self.assertIn(["-rf", self.ws.agent_dir() + ".old"],
                      [call.argv for call in result.rm_calls])

    def test_without_etag_every_run_fetches(self):
        self.serve(serve_archive(AGENT_V1, etag=None))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", None)
        self.server.clear()
        self.assertDownloadedAndRan(self.run_launcher(), "v1", None)

    def test_without_etag_an_old_marker_is_not_rewritten(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        self.serve(serve_archive(AGENT_V2, etag=None))
        self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v1"\r')

    def test_lower_case_header_name_is_captured_with_its_case(self):
        self.serve(serve_archive(AGENT_V1, etag_header=b'etag: "v1"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'etag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        self.server.clear()
        self.assertReused(self.run_launcher(), "v1", before)
        # The same tag under another spelling of the name is another ETag line.
        self.serve(serve_archive(AGENT_V2, etag_header=b'ETAG: "v1"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETAG: "v1"\r')

    def test_header_without_the_space_is_not_captured(self):
        self.serve(serve_archive(AGENT_V1, etag_header=b'ETag:"v1"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", None)
        self.server.clear()
        self.assertDownloadedAndRan(self.run_launcher(), "v1", None)

    def test_header_with_two_spaces_is_captured_whole(self):
        self.serve(serve_archive(AGENT_V1, etag_header=b'ETag:  "v1"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag:  "v1"\r')

    def test_bare_lf_line_ends_versus_cr_lf(self):
        self.serve(serve_archive(AGENT_V1, etag=b'"v1"', eol=b"\n"))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"')
        before = tree_snapshot(self.ws.cache_dir())
        self.server.clear()
        self.assertReused(self.run_launcher(), "v1", before)
        # The same tag with CR LF makes a different line: fetched again, marker with CR.
        self.serve(serve_archive(AGENT_V2, etag=b'"v1"', eol=b"\r\n"))
        self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v1"\r')
        self.serve(serve_archive(AGENT_V1, etag=b'"v1"', eol=b"\n"))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"')

    def test_longest_captured_line_is_64_bytes_with_its_line_end(self):
        for eol in (b"\r\n", b"\n"):
            with self.subTest(eol=eol):
                value = b'"' + b"a" * (64 - len(b"ETag: ") - len(eol) - 2) + b'"'
                line = b"ETag: " + value
                self.assertEqual(len(line + eol), 64)
                self.serve(serve_archive(AGENT_V1, etag_header=line, eol=eol))
                expected = line + eol[:-1]
                self.assertEqual(len(expected), 63)
                self.assertDownloadedAndRan(self.run_launcher(), "v1", expected)
                before = tree_snapshot(self.ws.cache_dir())
                self.server.clear()
                self.assertReused(self.run_launcher(), "v1", before)

    def test_longer_etag_line_is_captured_as_nothing(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        for length in (65, 66, 200):
            with self.subTest(length=length):
                value = b'"' + b"b" * (length - len(b"ETag: ") - 4) + b'"'
                line = b"ETag: " + value
                self.assertEqual(len(line) + 2, length)
                self.serve(serve_archive(AGENT_V2, etag_header=line))
                self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v1"\r')
                self.server.clear()
                self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v1"\r')

    def test_long_header_lines_of_other_names_change_nothing(self):
        padding = [b"X-Padding-%d: " % n + b"p" * (60 + 40 * n) for n in range(4)]
        self.serve(serve_archive(AGENT_V1, etag=b'"v1"', extra_lines=padding))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        self.server.clear()
        self.assertReused(self.run_launcher(), "v1", before)

    def test_etag_of_the_get_response_is_not_recorded(self):
        get_reply = response(200, header_lines=[b'ETag: "from-get"'], body=AGENT_V1)
        self.serve(serve_archive(AGENT_V1, etag=b'"from-head"', get_reply=get_reply))
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "from-head"\r')

    def test_only_the_first_line_of_the_marker_counts(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        with open(self.ws.marker_path(), "ab") as stream:
            stream.write(b'\nsomething else\n')
        before = tree_snapshot(self.ws.cache_dir())
        self.server.clear()
        self.assertReused(self.run_launcher(), "v1", before)

    def test_marker_differing_only_in_the_cr_is_not_current(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        with open(self.ws.marker_path(), "wb") as stream:
            stream.write(b'ETag: "v1"')
        self.server.clear()
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')


class RedirectTests(DownloadTestCase):
    def test_redirect_then_200_uses_the_last_etag(self):
        for status in (301, 302, 307):
            with self.subTest(status=status):
                self.serve(routes({
                    AGENT_PATH: redirect("/real/agent.zip", status=status,
                                         header_lines=[b'ETag: "redirect"']),
                    "/real/agent.zip": serve_archive(AGENT_V1, etag=b'"final-%d"' % status),
                }))
                result = self.run_launcher()
                self.assertSucceeded(result)
                self.assertRequests(self.server, [HEAD, ("HEAD", "/real/agent.zip"),
                                                  GET, ("GET", "/real/agent.zip")])
                self.assertAgentRanFromCache(result, ident="v1")
                self.assertEqual(self.ws.marker(), b'ETag: "final-%d"\r' % status)
                self.assertWorkDirectoryGone(result)

    def test_etag_of_the_redirect_stays_when_the_final_response_has_none(self):
        self.serve(routes({
            AGENT_PATH: redirect("/a", header_lines=[b'ETag: "hop"']),
            "/a": serve_archive(AGENT_V1, etag=None),
        }))
        result = self.run_launcher()
        self.assertSucceeded(result)
        self.assertEqual(self.ws.marker(), b'ETag: "hop"\r')

    def test_two_redirects_then_200_and_then_reuse(self):
        self.serve(routes({
            AGENT_PATH: redirect("/one"),
            "/one": redirect("/two"),
            "/two": serve_archive(AGENT_V1, etag=b'"two"'),
        }))
        result = self.run_launcher()
        self.assertSucceeded(result)
        self.assertRequests(self.server, [HEAD, ("HEAD", "/one"), ("HEAD", "/two"),
                                          GET, ("GET", "/one"), ("GET", "/two")])
        self.assertEqual(self.ws.marker(), b'ETag: "two"\r')
        before = tree_snapshot(self.ws.cache_dir())
        self.server.clear()
        result = self.run_launcher()
        self.assertSucceeded(result)
        self.assertRequests(self.server, [HEAD, ("HEAD", "/one"), ("HEAD", "/two")])
        self.assertEqual(tree_snapshot(self.ws.cache_dir()), before)


class StatusTests(DownloadTestCase):
    def test_404_on_the_first_request(self):
        self.serve(serve_archive(b"no such agent\n", status=404))
        result = self.run_launcher()
        self.assertDownloadFailed(result, not_found_lines())
        self.assertRequests(self.server, [HEAD])
        self.assertIsNone(self.ws.marker())

    def test_other_error_codes_on_the_first_request(self):
        for code in (403, 400, 500, 503, 599):
            with self.subTest(code=code):
                self.serve(serve_archive(b"error page\n", status=code))
                result = self.run_launcher()
                self.assertDownloadFailed(result, http_code_failed_lines(code))
                # A refused HEAD is asked again with a GET, which fails the same way.
                self.assertRequests(self.server, [HEAD, GET] if code == 403 else [HEAD])

    def test_error_on_the_first_request_leaves_the_cache_as_it_was(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        for code, lines in ((404, not_found_lines()), (403, http_code_failed_lines(403))):
            with self.subTest(code=code):
                self.serve(serve_archive(AGENT_V2, etag=b'"v2"', status=code))
                self.assertDownloadFailed(self.run_launcher(), lines)
                self.assertEqual(tree_snapshot(self.ws.cache_dir()), before)

    def test_codes_below_400_count_as_success(self):
        for code in (399, 203, 226):
            with self.subTest(code=code):
                self.serve(serve_archive(AGENT_V1, etag=b'"c%d"' % code, status=code))
                self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "c%d"\r' % code)

    def test_error_status_on_the_get_only(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        cases = ((403, http_code_failed_lines(403)), (404, not_found_lines()))
        for code, lines in cases:
            with self.subTest(code=code):
                error_page = response(code, body=b"<html>error page</html>\n")
                self.serve(serve_archive(AGENT_V2, etag=b'"v2"', get_reply=error_page))
                result = self.run_launcher()
                self.assertDownloadFailed(result, lines)
                self.assertRequests(self.server, [HEAD, GET])
                # A failed update leaves the installed agent and its marker as they were.
                self.assertEqual(tree_snapshot(self.ws.cache_dir()), before)
                self.assertEqual([call.argv[0] for call in result.unzip_calls], ["-qq"],
                                 "unzip ran on an error page\n" + result.describe())
        # A working server afterwards: the cache is filled again.
        self.serve(serve_archive(AGENT_V2, etag=b'"v2"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v2"\r')

    def test_body_that_stops_short(self):
        cut = response(200, header_lines=[b'ETag: "v2"'], body=AGENT_V2[:100],
                       content_length=len(AGENT_V2), close=True)
        self.serve(serve_archive(AGENT_V2, etag=b'"v2"', get_reply=cut))
        result = self.run_launcher()
        self.assertTransferFailed(result, CURLE_PARTIAL_FILE)
        self.assertRequests(self.server, [HEAD, GET])
        self.assertIsNone(self.ws.marker())
        self.assertFalse(os.path.lexists(os.path.join(self.ws.agent_dir(), "install")))
        self.serve(serve_archive(AGENT_V2, etag=b'"v2"'))
        self.assertDownloadedAndRan(self.run_launcher(), "v2", b'ETag: "v2"\r')



class ConnectionFailureTests(DownloadTestCase):
    def test_unreachable_server(self):
        url = "http://127.0.0.1:%d%s" % (closed_port(), AGENT_PATH)
        self.assertTransferFailed(self.run_launcher(url=url), CURLE_COULDNT_CONNECT)

    def test_unreachable_server_runs_the_installed_agent(self):
        self.assertDownloadedAndRan(self.run_launcher(), "v1", b'ETag: "v1"\r')
        before = tree_snapshot(self.ws.cache_dir())
        url = "http://127.0.0.1:%d%s" % (closed_port(), AGENT_PATH)
        reason = self.assertRanOffline(self.run_launcher(url=url), "v1")
        self.assertRegex(reason, r"^Failed to connect to 127\.0\.0\.1 port \d+ ")
        self.assertEqual(tree_snapshot(self.ws.cache_dir()), before)

    def test_empty_url(self):
        result = self.run_launcher(url="")
        self.assertTransferFailed(result, CURLE_URL_MALFORMAT, details=())
        self.assertNoRequests(self.server)

    def test_connection_closed_without_a_reply(self):
        self.serve(lambda request: Reply(head=b"", close=True))
        self.assertTransferFailed(self.run_launcher(), CURLE_GOT_NOTHING)
        self.assertRequests(self.server, [HEAD])

    def test_connection_closed_without_a_reply_to_the_get(self):
        self.serve(sequence([serve_archive(AGENT_V1)], then=Reply(head=b"", close=True)))
        result = self.run_launcher()
        self.assertTransferFailed(result, CURLE_GOT_NOTHING)
        self.assertIsNone(self.ws.marker())

    def test_proxy_refusing_the_tunnel_is_named_without_credentials(self):
        self.serve(lambda request: response(407, "Proxy Authentication Required",
                                            ['Proxy-Authenticate: Basic realm="proxy"']))
        result = self.run_launcher(url="https://user:secret@localhost/agent",
                                   env={"https_proxy": self.server.url("")})
        self.assertRequests(self.server, [("CONNECT", "localhost:443")])
        # The proxy is named, with the way to give it credentials.
        self.assertEqual(result.stderr_lines[3],
                         "Details: CONNECT tunnel failed, response 407 (proxy http://127.0.0.1:%d); "
                         "the proxy asks for credentials: give them as http://USER:PASSWORD@HOST:"
                         "PORT in the proxy variable" % self.server.port)
        self.assertTransferFailed(result, CURLE_RECV_ERROR)
        self.assertNotIn(b"secret", result.stderr)


if __name__ == "__main__":
    run_main()
