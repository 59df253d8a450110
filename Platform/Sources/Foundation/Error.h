// Error is the base of every error the system throws. It carries what the platform's error
// objects carry: a domain, an integer code, an optional underlying error and a fixed English
// description. Component errors derive from it, each one exception type with a `kind` and its
// payload, and override errorDescription().
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace platform {

class Error : public std::exception {
 public:
  Error(std::string domain, long code, std::string description = {},
        std::shared_ptr<const Error> underlyingError = nullptr);
  ~Error() override = default;

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  // The error this one wraps, or null.
  const std::shared_ptr<const Error>& underlyingError() const { return underlying_; }

  // The fixed English description shown to users. The base returns the description given at
  // construction, or "The operation couldn't be completed. (<domain> error <code>.)".
  virtual std::string errorDescription() const;
  // The same as errorDescription(): exceptions and logs print one text.
  std::string localizedDescription() const { return errorDescription(); }
  const char* what() const noexcept override;

  // Copies this error so it can be kept as another error's underlying error.
  virtual std::shared_ptr<const Error> clone() const;

 private:
  std::string domain_;
  long code_;
  std::string description_;
  std::shared_ptr<const Error> underlying_;
  mutable std::string what_;
};

// Thrown by a cancelled task at a cancellation point.
class CancellationError : public Error {
 public:
  CancellationError();
  std::shared_ptr<const Error> clone() const override;
};

// Domains and codes of the platform errors the system tests for.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kCancellationErrorDomain = "Swift.CancellationError";

namespace CocoaError {
inline constexpr long fileNoSuchFile = 4;
inline constexpr long fileReadCorruptFile = 259;
inline constexpr long fileReadNoSuchFile = 260;
inline constexpr long fileReadInapplicableStringEncoding = 261;
inline constexpr long fileWriteUnknown = 512;
inline constexpr long fileReadUnknown = 256;
inline constexpr long fileReadNoPermission = 257;
inline constexpr long fileReadTooLarge = 263;
inline constexpr long fileWriteNoPermission = 513;
inline constexpr long fileWriteFileExists = 516;
inline constexpr long fileWriteOutOfSpace = 640;
inline constexpr long fileWriteVolumeReadOnly = 642;
inline constexpr long userCancelled = 3072;
}  // namespace CocoaError

namespace URLError {
inline constexpr long unknown = -1;
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long dnsLookupFailed = -1006;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long resourceUnavailable = -1008;
inline constexpr long notConnectedToInternet = -1009;
inline constexpr long badServerResponse = -1011;
inline constexpr long cannotWriteToFile = -3003;
inline constexpr long secureConnectionFailed = -1200;
}  // namespace URLError

// An error in the POSIX domain for errno value `code`, described by strerror.
Error posixError(int code, const std::string& context = {});

}  // namespace platform
