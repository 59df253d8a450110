/*
 * Formats and parses dates through an ICU formatter that is built lazily from three stored
 * strings: pattern, locale and time zone. Setters replace a string and discard the built
 * formatter; the next conversion builds a new one from the strings as they then stand. Public
 * methods hold the mutex for their whole body, so a conversion never sees half-changed settings.
 */
#include "DateFormatter.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <mutex>

namespace platform {

// ICU formatters are not safe for concurrent use, so every call takes the mutex. The ICU object
// is built on first use after a setting changed, since callers usually set several in a row.
struct DateFormatter::Impl {
  std::mutex mutex;
  std::string pattern;
  std::string locale;
  std::string timeZone;
  std::unique_ptr<icu::SimpleDateFormat> format;

  // The caller must hold the mutex, and may use the returned pointer only while holding it,
  // because a setter destroys the object. A failed build returns null and leaves `format` empty,
  // so the next call tries again.
  icu::SimpleDateFormat* formatLocked() {
    if (format) return format.get();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale =
        locale.empty() ? icu::Locale::getDefault() : icu::Locale::createCanonical(locale.c_str());
    auto made = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                        icuLocale, status);
    if (U_FAILURE(status)) return nullptr;
    // The formatter takes ownership of the zone, which is why the raw pointer is not freed here.
    made->adoptTimeZone(timeZone.empty()
                            ? icu::TimeZone::detectHostTimeZone()
                            : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // Strict parsing rejects out-of-range fields, such as 31 February, instead of rolling them
    // over into the next month.
    made->setLenient(false);
    format = std::move(made);
    return format.get();
  }
};

DateFormatter::DateFormatter() : impl_(std::make_unique<Impl>()) {}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::dateFormat() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pattern;
}

void DateFormatter::setDateFormat(std::string pattern) {
  std::lock_guard lock(impl_->mutex);
  impl_->pattern = std::move(pattern);
  // Without this reset, conversions would go on using the formatter built from the previous
  // pattern.
  impl_->format.reset();
}

std::string DateFormatter::localeIdentifier() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locale;
}

void DateFormatter::setLocaleIdentifier(std::string identifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->locale = std::move(identifier);
  impl_->format.reset();
}

std::string DateFormatter::timeZoneIdentifier() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->timeZone;
}

void DateFormatter::setTimeZoneIdentifier(std::string identifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->timeZone = std::move(identifier);
  impl_->format.reset();
}

std::string DateFormatter::stringFromDate(Date date) const {
  std::lock_guard lock(impl_->mutex);
  icu::SimpleDateFormat* format = impl_->formatLocked();
  if (format == nullptr) return {};
  icu::UnicodeString text;
  // ICU counts milliseconds from 1970, so the reference date itself goes in as 978307200 * 1000 =
  // 978307200000.
  format->format(date.timeIntervalSince1970() * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

std::optional<Date> DateFormatter::dateFromString(const std::string& text) const {
  std::lock_guard lock(impl_->mutex);
  icu::SimpleDateFormat* format = impl_->formatLocked();
  if (format == nullptr) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  const UDate milliseconds = format->parse(input, position);
  // Parsing may stop early without an error. With pattern "yyyy", the text "2024x" leaves the
  // index at 4 while the length is 5, so it is refused.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return Date::fromTimeIntervalSince1970(milliseconds / 1000.0);
}

}  // namespace platform
