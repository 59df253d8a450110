// A fresh directory under /tmp that a test uses as $HOME, removed with its contents afterwards.
#pragma once

#include <string>

namespace sablewick::testing {

class TemporaryHome {
 public:
  TemporaryHome();
  ~TemporaryHome();
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::string& path() const { return path_; }
  // Where the host looks for the desktop application's socket with this home.
  std::string socketPath() const;

 private:
  std::string path_;
};

}  // namespace sablewick::testing
