#pragma once
// An HTTPS server on 127.0.0.1 for sign-in page fixtures. Whatever host a browser
// asked for (the tests map marketplace hosts here), a request for any path with the
// query member f=NAME answers the file NAME.html of the pages directory; everything
// else is 404. The certificate is self-signed, made when the server starts.
// It runs on its own thread and stops in the destructor.

#include <filesystem>
#include <memory>

namespace vorlix::testsupport {

class HttpsPages {
 public:
  explicit HttpsPages(std::filesystem::path pages);
  ~HttpsPages();
  HttpsPages(const HttpsPages&) = delete;
  HttpsPages& operator=(const HttpsPages&) = delete;

  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::testsupport
