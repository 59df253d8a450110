/*
 * Turns transport failures into errors callers can sort. urlErrorCodeForCurlFailure reduces a
 * CURLcode to a URLError code, and urlLoadingError wraps such a code with its domain and text.
 * Neither calls the other, so a code can also be raised without any libcurl failure behind it.
 */
#include "Networking/URLLoadingError.h"

#include <curl/curl.h>

#include <cerrno>

namespace platform {

namespace {

// Returns string literals, so the pointer stays valid for good. A code without a case of its own,
// URLError::unknown included, gets the general text.
const char* descriptionOf(long code) {
  switch (code) {
    case URLError::cancelled: return "cancelled";
    case URLError::badURL: return "bad URL";
    case URLError::timedOut: return "The request timed out.";
    case URLError::unsupportedURL: return "unsupported URL";
    case URLError::cannotFindHost:
      return "A server with the specified hostname could not be found.";
    case URLError::cannotConnectToHost: return "Could not connect to the server.";
    case URLError::networkConnectionLost: return "The network connection was lost.";
    case URLError::dnsLookupFailed: return "The DNS lookup failed.";
    case URLError::httpTooManyRedirects: return "too many HTTP redirects";
    case URLError::resourceUnavailable: return "The requested resource is unavailable.";
    case URLError::notConnectedToInternet: return "The Internet connection appears to be offline.";
    case URLError::badServerResponse: return "bad server response";
    case URLError::cannotWriteToFile: return "The file could not be written.";
    case URLError::secureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    default: return "An unknown error occurred.";
  }
}

}  // namespace

Error urlLoadingError(long code) { return Error(kURLErrorDomain, code, descriptionOf(code)); }

namespace detail {

long urlErrorCodeForCurlFailure(int curlCode, int osErrno) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
      return URLError::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return URLError::cannotFindHost;
    // The name that failed to resolve is the proxy's, not the server's.
    case CURLE_COULDNT_RESOLVE_PROXY:
      return URLError::dnsLookupFailed;
    case CURLE_COULDNT_CONNECT:
      // The errno matters for this CURLcode alone. ENETUNREACH or ENETDOWN means this machine has
      // no usable network, while ECONNREFUSED, or 0 when no errno was recorded, is put down to the
      // server.
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) return URLError::notConnectedToInternet;
      return URLError::cannotConnectToHost;
    // These are failures in sending, receiving or framing rather than in connecting.
    // CURLE_PARTIAL_FILE means fewer bytes came than were announced, so a truncated body counts as
    // a lost connection and not as a success.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return URLError::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return URLError::secureConnectionFailed;
    // Nothing could be set aside for the transfer.
    case CURLE_OUT_OF_MEMORY:
      return URLError::resourceUnavailable;
    case CURLE_ABORTED_BY_CALLBACK:
      return URLError::cancelled;
    case CURLE_TOO_MANY_REDIRECTS:
      return URLError::httpTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return URLError::unsupportedURL;
    case CURLE_URL_MALFORMAT:
      return URLError::badURL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return URLError::badServerResponse;
    // Codes not listed above end here, and so would CURLE_OK, so call this only for a transfer
    // that failed.
    default:
      return URLError::unknown;
  }
}

}  // namespace detail

}  // namespace platform
