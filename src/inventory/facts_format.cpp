/*
 * Turns raw host facts into the record's text fields. It produces character-limited UTF-8 copies,
 * gibibyte figures rounded on integers and written with the locale's separators, and fixed
 * phrasings for memory, disk, updates, software and OS version. Each public function is
 * independent and keeps no state. FormatGiB is built on the local helpers for digit counts, powers
 * of ten, rounded division and thousands grouping.
 */
#include "inventory/facts_format.h"

#include <algorithm>

#include "json/json_text.h"
#include "json/utf8.h"

namespace oskel::inventory {

namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Zero counts as one digit, since the loop never runs.
int DecimalDigits(std::uint64_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

std::uint64_t Pow10(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// round(numerator / denominator), halves away from zero; exact for every 64-bit byte count.
std::uint64_t RoundedQuotient(unsigned __int128 numerator, unsigned __int128 denominator) {
  return static_cast<std::uint64_t>((numerator + denominator / 2) / denominator);
}

std::string Grouped(std::uint64_t n, const std::string& thousands) {
  std::string digits = std::to_string(n);
  std::string out;
  // The leading group holds the leftover digits: "1024" gives a lead of 1 and then "1,024";
  // "123456" gives a lead of 3.
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, lead);
  for (size_t at = lead; at < digits.size(); at += 3) {
    out += thousands;
    out.append(digits, at, 3);
  }
  return out;
}

}  // namespace

std::string ShortField(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kShortFieldChars * 4));
  size_t chars = 0;
  // Counts characters, not bytes. An invalid sequence becomes one '?' and is skipped by its
  // reported length.
  for (size_t at = 0; at < text.size() && chars < kShortFieldChars; ++chars) {
    json::RUtf8Sequence seq = json::ScanUtf8Sequence(text, at);
    if (seq.valid) {
      out.append(text.substr(at, seq.length));
    } else {
      out += '?';
    }
    at += seq.length;
  }
  return out;
}

std::string FormatGiB(std::uint64_t bytes, const RNumberFormat& format) {
  // Four significant digits or two decimals, whichever rounds coarser; computed on integers so
  // 7.8998 GiB gives 7.90 and not 7.89 through a binary fraction.
  const std::uint64_t whole = bytes / kGiB;
  // Below 1 GiB there are zero integer digits, so two decimals are kept, for example 0.50.
  const int int_digits = whole == 0 ? 0 : DecimalDigits(whole);
  const int decimals = std::min(2, 4 - int_digits);
  std::uint64_t hundredths;
  if (decimals >= 0) {
    std::uint64_t units =
        RoundedQuotient(static_cast<unsigned __int128>(bytes) * Pow10(decimals), kGiB);
    hundredths = units * Pow10(2 - decimals);
  } else {
    // Five or more integer digits round to tens or beyond. For 12345 GiB, step is 10 and units =
    // round(1234.5) = 1235, giving 1235000 hundredths, written "12,350.00".
    const std::uint64_t step = Pow10(-decimals);
    std::uint64_t units = RoundedQuotient(bytes, static_cast<unsigned __int128>(kGiB) * step);
    hundredths = units * step * 100;
  }
  std::string out = Grouped(hundredths / 100, format.thousands);
  out += format.decimal;
  const std::uint64_t cents = hundredths % 100;
  out += static_cast<char>('0' + cents / 10);
  out += static_cast<char>('0' + cents % 10);
  return out;
}

std::string RamText(int load_percent, std::string_view total_ram) {
  return std::to_string(load_percent) + "% memory in use {Total: " + std::string(total_ram) + "Gb}";
}

std::string SizeDiskText(std::uint64_t free_bytes, std::uint64_t total_bytes) {
  // Integer division drops the remainders, so 35.9 GiB free is shown as 35.
  return std::to_string(free_bytes / kGiB) + "/" + std::to_string(total_bytes / kGiB) + " Gb";
}

std::string HotFixText(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    out += ' ';
    out += id;
    out += ';';
  }
  // Removes the trailing ';' left by the last identifier: {"KB1","KB2"} becomes " KB1; KB2;" and
  // then " KB1; KB2".
  if (out.size() >= 2) out.pop_back();
  return out;
}

std::string SoftwareArray(const std::vector<std::string>& names) {
  std::string out = "[";
  for (const std::string& name : names) {
    if (name.empty()) continue;
    json::AppendQuoted(out, name);
    out += ',';
  }
  // Drops the trailing comma only when at least one name was appended. An empty list stays "[]".
  if (out != "[") out.pop_back();
  out += ']';
  return out;
}

std::string OsVersionText(const ROsVersion& v) {
  std::string out = v.product;
  // A service pack of 0 or less is left out of the text.
  if (v.service_pack > 0) out += " Service Pack " + std::to_string(v.service_pack);
  out += " (Version " + std::to_string(v.major) + "." + std::to_string(v.minor) + ", Build " +
         std::to_string(v.build) + ", " + (v.is64 ? "64-bit Edition" : "32-bit Edition") + ")";
  return out;
}

}  // namespace oskel::inventory
