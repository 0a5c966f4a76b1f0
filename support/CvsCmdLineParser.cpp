/*
 * Walks the command line once from left to right and stores each converted value straight into the
 * variable registered for it. A token that looks like an option is looked up by name and may
 * consume the token after it; other tokens fill the positional arguments in registration order,
 * then the surplus lists. Required entries are checked after the walk, using the seen marks set
 * along the way. Those marks are not reset, so a second parse on the same object starts with the
 * arguments already filled.
 */
#include "support/CvsCmdLineParser.h"

#include <locale.h>

#include <cerrno>
#include <cstdlib>

#include "support/CvsFormatter.h"
#include "support/CvsString.h"

namespace corvash {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first operand is folded, so b must be given in lower case: "YES" matches "yes", but
// nothing with a letter could match "YES".
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (AsciiLower(a[i]) != b[i]) return false;
  // Both strings must end together, which keeps "tru" and "trueish" from matching "true".
  return i == a.size() && b[i] == '\0';
}

// Skips blanks and picks the base: 16 after "0x"/"0X", else 10.
const char* NumberStart(const char* text, int* base) {
  while (IsBlank(*text)) ++text;
  *base = (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) ? 16 : 10;
  // The prefix is left in place because the conversion accepts it in base 16. It is looked for
  // before any sign, so "-0x10" is read in base 10, stops at the x and is refused.
  return text;
}

// Just one character is examined, so "12 abc" passes as 12 while "12abc" does not.
bool EndsNumber(char c) { return c == '\0' || IsBlank(c); }

// The "C" locale, for conversions that must not follow the process locale.
locale_t CLocale() {
  // Created once on first use, with thread-safe initialization, and kept for the life of the
  // process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

CVSSTATUS CvsParseInt32(int32_t& target, const char* text) {
  if (text == nullptr) return CVSSTATUS_INVALID_FORMAT;
  int base;
  const char* start = NumberStart(text, &base);
  char* end = nullptr;
  // The conversion sets errno on overflow but does not clear it on success; a stale ERANGE would
  // make a good number look out of range.
  errno = 0;
  const long long v = strtoll_l(start, &end, base, CLocale());
  if (end == start) return CVSSTATUS_INVALID_FORMAT;
  // A 32-bit long: anything outside its range is out of range.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return CVSSTATUS_OUT_OF_RANGE;
  // Tested after the range, so "99999999999x" reports out of range rather than a bad format.
  if (!EndsNumber(*end)) return CVSSTATUS_INVALID_FORMAT;
  target = static_cast<int32_t>(v);
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsParseUInt32(uint32_t& target, const char* text) {
  if (text == nullptr) return CVSSTATUS_INVALID_FORMAT;
  int base;
  const char* start = NumberStart(text, &base);
  char* end = nullptr;
  errno = 0;
  const unsigned long long r = strtoull_l(start, &end, base, CLocale());
  if (end == start) return CVSSTATUS_INVALID_FORMAT;
  if (errno == ERANGE) return CVSSTATUS_OUT_OF_RANGE;
  // A 32-bit unsigned long: the magnitude must fit 32 bits; a minus sign
  // negates modulo 2^32.
  const bool negative = *start == '-';
  // For "-5" the 64-bit conversion returns 2^64 - 5; subtracting that from zero gives back 5,
  // which can then be checked against 32 bits. Without this step every small negative number would
  // be refused.
  const uint64_t magnitude = negative ? (0 - static_cast<uint64_t>(r)) : static_cast<uint64_t>(r);
  if (magnitude > UINT32_MAX) return CVSSTATUS_OUT_OF_RANGE;
  if (!EndsNumber(*end)) return CVSSTATUS_INVALID_FORMAT;
  const auto m32 = static_cast<uint32_t>(magnitude);
  // Negating 5 in 32 bits gives 4294967291.
  target = negative ? static_cast<uint32_t>(0u - m32) : m32;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsCmdLineArgHandler<std::string, bool>::ProcessValue(bool& target, const std::string& text) {
  for (const char* word : {"1", "true", "yes", "on"}) {
    if (EqualsNoCase(text, word)) {
      target = true;
      return CVSSTATUS_SUCCESS;
    }
  }
  for (const char* word : {"0", "false", "no", "off"}) {
    if (EqualsNoCase(text, word)) {
      target = false;
      return CVSSTATUS_SUCCESS;
    }
  }
  // Any other word, including empty text, leaves the target as it was.
  return CVSSTATUS_INVALID_FORMAT;
}

CVSSTATUS CvsCmdLineArgHandler<std::string, bool>::ProcessSwitchOption(bool& target, const std::string&) {
  target = true;
  return CVSSTATUS_SUCCESS;
}

CVSSTATUS CvsCmdLineArgHandler<std::string, float>::ProcessValue(float& target, const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  const float v = strtof_l(start, &end, CLocale());
  // Refuses only text that does not begin with a number: "1.5ms" stores 1.5, "ms" fails.
  if (end == start) return CVSSTATUS_INVALID_FORMAT;
  target = v;
  return CVSSTATUS_SUCCESS;
}

CvsCmdLineParserT<char>::Option<bool>& CvsCmdLineParserT<char>::AddSwitchOption(bool& target,
                                                                               const OptionDescriptor& d) {
  auto option = std::make_unique<SwitchOption>(d, &target);
  // Taken before the move, which empties the local pointer. The reference stays valid as the
  // vector grows, because only the pointers are relocated, not the option itself.
  Option<bool>& ref = *option;
  options_.push_back(std::move(option));
  return ref;
}

CvsCmdLineParserT<char>::ArgBase& CvsCmdLineParserT<char>::AddOption(std::unique_ptr<ArgBase> option) {
  // The pointer must not be null, since it is dereferenced here.
  ArgBase& ref = *option;
  options_.push_back(std::move(option));
  return ref;
}

CvsCmdLineParserT<char>::Argument& CvsCmdLineParserT<char>::AddArgument(std::string& target, bool required) {
  auto argument = std::make_unique<Argument>(required, &target);
  Argument& ref = *argument;
  arguments_.push_back(std::move(argument));
  return ref;
}

void CvsCmdLineParserT<char>::Deliver(const std::string& text) {
  // Without a sink the message is dropped; calling an empty std::function would throw.
  if (sink_) sink_(text.c_str());
}

void CvsCmdLineParserT<char>::ReportMessage(const char* format) { Deliver(CvsFormatToString(format)); }

void CvsCmdLineParserT<char>::ReportMessage(const char* format, const std::string& a) {
  Deliver(CvsFormatToString(format, a));
}

void CvsCmdLineParserT<char>::ReportMessage(const char* format, const std::string& a, const std::string& b) {
  Deliver(CvsFormatToString(format, a, b));
}

// Returns the first registered match, so an earlier option hides a later one with the same name.
CvsCmdLineParserT<char>::ArgBase* CvsCmdLineParserT<char>::FindOption(const std::string& token) const {
  for (const auto& option : options_) {
    const std::string& longName = option->GetLongName();
    if (token.size() > 2 && token[0] == '-' && token[1] == '-' && !longName.empty() &&
        token.compare(2, std::string::npos, longName) == 0)
      return option.get();
    const std::string& shortName = option->GetShortName();
    // The size test keeps a lone "-" from matching an option whose short name is empty.
    if (token.size() > 1 && token[0] == '-' && token.compare(1, std::string::npos, shortName) == 0)
      return option.get();
  }
  return nullptr;
}

CVSSTATUS CvsCmdLineParserT<char>::Parse(int argc, const wchar_t* const* argv) {
  std::vector<std::string> args;
  if (argv != nullptr) {
    // A null entry becomes an empty string, so later arguments keep their positions.
    for (int i = 0; i < argc; ++i) args.push_back(CvsConvToString(argv[i] ? std::wstring(argv[i]) : std::wstring()));
  }
  return ParseArguments(args);
}

CVSSTATUS CvsCmdLineParserT<char>::ParseArguments(const std::vector<std::string>& args) {
  // A name set beforehand, or by an earlier parse, wins over args[0].
  if (!args.empty() && programName_.empty()) programName_ = args[0];

  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& token = args[i];
    // A letter must follow the dashes, so "-5", "-" and "--" count as positional tokens.
    const bool isOption = (token.size() >= 2 && token[0] == '-' && IsAsciiLetter(token[1])) ||
                          (token.size() >= 3 && token[0] == '-' && token[1] == '-' && IsAsciiLetter(token[2]));
    if (isOption) {
      ArgBase* option = FindOption(token);
      if (option == nullptr) {
        if (!ignoreUnknownOptions_) {
          ReportMessage("Unknown option {}.", token);
          return CVSSTATUS_UNKNOWN_OPTION;
        }
        // Only the option token itself is skipped: in "--foo 7" with an unknown foo, the 7 is
        // handled next as a positional token.
        ReportMessage("Ignoring unknown option {}.", token);
        continue;
      }
      std::string value;
      if (option->TakesValue()) {
        if (i + 1 >= args.size()) {
          ReportMessage("Missing value for option {}.", token);
          return CVSSTATUS_MISSING_VALUE;
        }
        // Advancing i here keeps the loop from visiting the value again as a token of its own.
        value = args[++i];
      }
      const CVSSTATUS st = option->ProcessValue(value);
      if (st != CVSSTATUS_SUCCESS) {
        ReportMessage("Invalid value {} for option {}.", value, token);
        return st;
      }
      // Reached only after a successful conversion. A repeated option is processed again, so its
      // last value stands.
      option->MarkSeen();
      continue;
    }

    // A positional token.
    ArgBase* argument = nullptr;
    // With two registered arguments, tokens a, b and c fill the first and the second, and c goes
    // on to the surplus handling below.
    for (const auto& a : arguments_) {
      if (!a->IsSeen()) {
        argument = a.get();
        break;
      }
    }
    if (argument != nullptr) {
      const CVSSTATUS st = argument->ProcessValue(token);
      if (st != CVSSTATUS_SUCCESS) {
        ReportMessage("Invalid argument {}.", token);
        return st;
      }
      argument->MarkSeen();
      continue;
    }
    // With no list to collect into, the token either ends the parse or is dropped without a
    // message.
    if (surplus_ == nullptr && surplusWide_ == nullptr) {
      if (!ignoreUnexpectedArguments_) {
        ReportMessage("Unexpected argument {}.", token);
        return CVSSTATUS_PARAMETER_REJECTED;
      }
      continue;
    }
    // Both lists may be set, and then each receives the token.
    if (surplus_ != nullptr) surplus_->push_back(token);
    if (surplusWide_ != nullptr) surplusWide_->push_back(CvsConvToWString(token));
  }

  // Checked only now because options and arguments may come in any order. Arguments go first, so a
  // missing one is reported ahead of a missing option.
  for (const auto& a : arguments_) {
    if (a->IsRequired() && !a->IsSeen()) {
      ReportMessage("Missing argument.");
      return CVSSTATUS_MISSING_ARGUMENT;
    }
  }
  for (const auto& o : options_) {
    if (o->IsRequired() && !o->IsSeen()) {
      ReportMessage("Missing required option {} ({}).", o->GetShortName(), o->GetLongName());
      return CVSSTATUS_MISSING_OPTION;
    }
  }
  return CVSSTATUS_SUCCESS;
}

}  // namespace corvash
