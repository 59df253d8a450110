// RemoteFile is one file of a hub listing: its path in the repository, its size and, when the
// hub gives one, the id of its content (a large-file SHA-256 or a git blob SHA-1, in hex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sonarelle {

struct RemoteFile {
  class ContentID {
   public:
    struct LFSSHA256 {
      std::string value;
      bool operator==(const LFSSHA256&) const = default;
    };
    struct GitBlobSHA1 {
      std::string value;
      bool operator==(const GitBlobSHA1&) const = default;
    };

    // The large-file-storage object id: the SHA-256 of the content.
    static ContentID lfsSHA256(std::string hex) { return ContentID(LFSSHA256{std::move(hex)}); }
    // The git object id: the SHA-1 of "blob <size>\0" followed by the content.
    static ContentID gitBlobSHA1(std::string hex) {
      return ContentID(GitBlobSHA1{std::move(hex)});
    }

    const std::variant<LFSSHA256, GitBlobSHA1>& value() const { return value_; }
    bool operator==(const ContentID&) const = default;

   private:
    explicit ContentID(std::variant<LFSSHA256, GitBlobSHA1> value) : value_(std::move(value)) {}

    std::variant<LFSSHA256, GitBlobSHA1> value_;
  };

  std::string path;                    // relative to the repository root, as the hub gives it
  std::int64_t size = -1;              // bytes; -1 when the listing gives no integer size
  std::optional<ContentID> contentID;

  bool operator==(const RemoteFile&) const = default;
};

}  // namespace sonarelle
