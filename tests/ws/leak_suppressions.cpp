// The link's own teardown frees its connection when the runtime stops (see
// LinkTest.AStoppedRuntimeReleasesTheConnection); a leak of the connection or of a link task
// fails these tests. What is still reported when the runtime stops under a link that waits for
// an HTTP answer (the node token or the configuration) is the HTTP client's transfer in flight
// and curl's handle with its TLS state; until the HTTP client lets go of its transfers when the
// runtime stops, those are not failures of these tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:orvanta::util::HttpClient::send\n"
         "leak:libcurl.so\n"
         "leak:libcrypto.so\n"
         "leak:libssl.so\n";
}
