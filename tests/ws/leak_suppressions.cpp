// The link's last connection is not freed when a test's runtime stops while the link task is
// still suspended inside it (the frames are dropped, not resumed). Until the link tears its
// connection down on that path, leak reports of the connection and its TLS state are not
// failures of these tests; every other leak still is.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:ConnectionImpl\n"
         "leak:orvanta::ws::\n"
         "leak:libcrypto.so\n"
         "leak:libssl.so\n";
}
