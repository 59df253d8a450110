// Digest computes a SHA-256 or SHA-1 digest over bytes that arrive in any number of pieces, so a
// file or a stream is hashed without holding it whole. Content hashes and names derived from
// them use it; results come as raw bytes or as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;

namespace platform {

class Digest {
 public:
  enum class Algorithm { sha1, sha256 };

  // Throws platform::Error when the crypto library cannot set the digest up.
  explicit Digest(Algorithm algorithm);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  Algorithm algorithm() const { return algorithm_; }

  // Feeds the next `size` bytes. An empty piece changes nothing.
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything fed since construction or the previous finish (20 bytes for SHA-1,
  // 32 for SHA-256). The digest then starts over, empty, with the same algorithm.
  std::vector<std::uint8_t> finish();
  // finish() as lower-case hexadecimal, two digits per byte.
  std::string finishHex();

  // One-shot digests of `bytes` as lower-case hexadecimal.
  static std::string sha256Hex(std::string_view bytes);
  static std::string sha1Hex(std::string_view bytes);

  // `bytes` as lower-case hexadecimal, two digits per byte.
  static std::string hexString(const std::vector<std::uint8_t>& bytes);

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };

  void start();

  Algorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

}  // namespace platform
