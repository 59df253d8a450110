/*
 * Hashes bytes incrementally with an OpenSSL context that each Digest owns. Construction allocates
 * and initialises the context, update feeds it, and finish extracts the result and initialises it
 * again, so one object can hash several messages in turn. The one-shot helpers run the same path
 * on a temporary object. OpenSSL failures surface as Error.
 */
#include "Digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cassert>

#include "Error.h"

namespace platform {

namespace {

const EVP_MD* messageDigest(Digest::Algorithm algorithm) {
  return algorithm == Digest::Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
}

[[noreturn]] void throwCryptoFailure() {
  // ERR_get_error takes the oldest entry off this thread's OpenSSL error queue, and that becomes
  // the error code.
  throw Error("OpenSSL", static_cast<long>(ERR_get_error()), "The digest could not be computed.");
}

std::string oneShotHex(Digest::Algorithm algorithm, std::string_view bytes) {
  Digest digest(algorithm);
  digest.update(bytes);
  return digest.finishHex();
}

}  // namespace

void Digest::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
  if (!context_) throwCryptoFailure();
  start();
}

Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

void Digest::start() {
  if (EVP_DigestInit_ex(context_.get(), messageDigest(algorithm_), nullptr) != 1) {
    throwCryptoFailure();
  }
}

void Digest::update(const void* data, std::size_t size) {
  // A move leaves the context null, so a moved-from object must be assigned to before it is used
  // again.
  assert(context_ && "Digest used after being moved from");
  if (size == 0) return;
  if (EVP_DigestUpdate(context_.get(), data, size) != 1) throwCryptoFailure();
}

std::vector<std::uint8_t> Digest::finish() {
  assert(context_ && "Digest used after being moved from");
  // The buffer starts at the largest size any digest needs and is cut to the length OpenSSL
  // reports.
  std::vector<std::uint8_t> result(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), result.data(), &length) != 1) throwCryptoFailure();
  result.resize(length);
  // A finalised context accepts no more data until it is initialised again.
  start();
  return result;
}

std::string Digest::finishHex() { return hexString(finish()); }

std::string Digest::sha256Hex(std::string_view bytes) {
  return oneShotHex(Algorithm::sha256, bytes);
}

std::string Digest::sha1Hex(std::string_view bytes) { return oneShotHex(Algorithm::sha1, bytes); }

std::string Digest::hexString(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // High nibble first: byte 0x3f gives '3' (0x3f >> 4 = 3), then 'f' (0x3f & 0x0f = 15).
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace platform
