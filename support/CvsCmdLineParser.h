// Command-line parser: turns the program's command line into typed values.
//
// The caller registers positional arguments and options with their target
// variables, then parses. Options are named by a short name ("-bs") and a long
// name ("--bufferSizeInMilliSec"), matched exactly and with case. A value
// option always takes the next token as its value, whatever it looks like.
// Every problem is reported as a formatted message to the optional sink and
// as a CVSSTATUS; the first error ends the parse (values already stored stay).
//
// Numbers follow 32-bit long semantics whatever the host's long is: decimal,
// or hexadecimal after "0x"; out-of-range values are refused. Floats are read
// independently of the current locale.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "support/CvsStatus.h"

namespace corvash {

// Text to number, on success only writing the target: leading blanks are
// skipped, "0x"/"0X" selects base 16 (a leading zero does not select octal),
// no digits or a character after the number other than a blank is
// CVSSTATUS_INVALID_FORMAT, a value outside the 32-bit range is
// CVSSTATUS_OUT_OF_RANGE. The unsigned form accepts a minus sign and wraps as
// the C runtime's unsigned long conversion does on a 32-bit long
// ("-5" -> 4294967291).
CVSSTATUS CvsParseInt32(int32_t& target, const char* text);
CVSSTATUS CvsParseUInt32(uint32_t& target, const char* text);

// Per-type value handlers.
template <class Text, class T>
struct CvsCmdLineArgHandler;

template <>
struct CvsCmdLineArgHandler<std::string, bool> {
  // "1", "true", "yes", "on" / "0", "false", "no", "off", letters without case.
  static CVSSTATUS ProcessValue(bool& target, const std::string& text);
  // A switch: present means true.
  static CVSSTATUS ProcessSwitchOption(bool& target, const std::string& text);
};
template <>
struct CvsCmdLineArgHandler<std::string, int32_t> {
  static CVSSTATUS ProcessValue(int32_t& target, const std::string& text) { return CvsParseInt32(target, text.c_str()); }
};
template <>
struct CvsCmdLineArgHandler<std::string, uint32_t> {
  static CVSSTATUS ProcessValue(uint32_t& target, const std::string& text) {
    return CvsParseUInt32(target, text.c_str());
  }
};
template <>
struct CvsCmdLineArgHandler<std::string, float> {
  // Locale-independent string-to-float; text after the number is ignored.
  static CVSSTATUS ProcessValue(float& target, const std::string& text);
};
template <>
struct CvsCmdLineArgHandler<std::string, std::string> {
  static CVSSTATUS ProcessValue(std::string& target, const std::string& text) {
    target = text;
    return CVSSTATUS_SUCCESS;
  }
};

template <class CharT>
class CvsCmdLineParserT;

template <>
class CvsCmdLineParserT<char> {
 public:
  // Called with each message; may be empty.
  using MessageSink = std::function<void(const char* message)>;

  struct OptionDescriptor {
    const char* shortName;
    const char* longName;
    const char* text;  // not read by the parser
    bool required;
  };

  class ArgBase {
   public:
    ArgBase(bool required, bool* given) : required_(required), given_(given) {}
    virtual ~ArgBase() = default;
    ArgBase(const ArgBase&) = delete;
    ArgBase& operator=(const ArgBase&) = delete;

    virtual bool TakesValue() const { return false; }
    virtual const std::string& GetShortName() const { return Empty(); }
    virtual const std::string& GetLongName() const { return Empty(); }
    virtual CVSSTATUS ProcessValue(const std::string& text) = 0;

    bool IsRequired() const { return required_; }
    bool IsSeen() const { return seen_; }
    void MarkSeen() {
      seen_ = true;
      if (given_ != nullptr) *given_ = true;
    }

   private:
    static const std::string& Empty() {
      static const std::string empty;
      return empty;
    }
    bool required_;
    bool* given_;
    bool seen_ = false;
  };

  // One target type: bool, int32_t, uint32_t, float, std::string, or a 32-bit
  // atomic integer (stored with a relaxed store). Integer targets may carry
  // an inclusive range; a value outside it is CVSSTATUS_OUT_OF_RANGE and the
  // target keeps its value.
  template <class T>
  class ArgT : public ArgBase {
   public:
    using Value = std::conditional_t<std::is_same_v<T, std::atomic<int32_t>>, int32_t,
                                     std::conditional_t<std::is_same_v<T, std::atomic<uint32_t>>, uint32_t, T>>;

    ArgT(bool required, bool* given, T* target) : ArgBase(required, given), target_(target) {}

    void SetRange(int64_t min, int64_t max) {
      static_assert(std::is_integral_v<Value> && !std::is_same_v<Value, bool>, "ranges are for integer targets");
      hasRange_ = true;
      min_ = min;
      max_ = max;
    }

    CVSSTATUS ProcessValue(const std::string& text) override {
      if constexpr (std::is_integral_v<Value> && !std::is_same_v<Value, bool>) {
        Value v{};
        const CVSSTATUS st = CvsCmdLineArgHandler<std::string, Value>::ProcessValue(v, text);
        if (st != CVSSTATUS_SUCCESS) return st;
        if (hasRange_ && (static_cast<int64_t>(v) < min_ || static_cast<int64_t>(v) > max_))
          return CVSSTATUS_OUT_OF_RANGE;
        if constexpr (std::is_same_v<Value, T>) *target_ = v;
        else target_->store(v, std::memory_order_relaxed);
        return CVSSTATUS_SUCCESS;
      } else {
        return CvsCmdLineArgHandler<std::string, T>::ProcessValue(*target_, text);
      }
    }

   protected:
    T* target_;
    bool hasRange_ = false;
    int64_t min_ = 0;
    int64_t max_ = 0;
  };

  template <class T>
  class Option : public ArgT<T> {
   public:
    Option(const OptionDescriptor& d, T* target, bool takesValue)
        : ArgT<T>(d.required, nullptr, target),
          shortName_(d.shortName ? d.shortName : ""),
          longName_(d.longName ? d.longName : ""),
          takesValue_(takesValue) {}
    bool TakesValue() const override { return takesValue_; }
    const std::string& GetShortName() const override { return shortName_; }
    const std::string& GetLongName() const override { return longName_; }

   private:
    std::string shortName_;
    std::string longName_;
    bool takesValue_;
  };

  // A bool option without a value: present means true.
  class SwitchOption : public Option<bool> {
   public:
    SwitchOption(const OptionDescriptor& d, bool* target) : Option<bool>(d, target, false) {}
    CVSSTATUS ProcessValue(const std::string& text) override {
      return CvsCmdLineArgHandler<std::string, bool>::ProcessSwitchOption(*target_, text);
    }
  };

  // A positional argument.
  class Argument : public ArgT<std::string> {
   public:
    Argument(bool required, std::string* target) : ArgT<std::string>(required, nullptr, target) {}
  };

  CvsCmdLineParserT() = default;
  ~CvsCmdLineParserT() = default;
  CvsCmdLineParserT(const CvsCmdLineParserT&) = delete;
  CvsCmdLineParserT& operator=(const CvsCmdLineParserT&) = delete;

  Option<uint32_t>& AddOption(uint32_t& target, const OptionDescriptor& d) { return Add<uint32_t>(target, d); }
  Option<int32_t>& AddOption(int32_t& target, const OptionDescriptor& d) { return Add<int32_t>(target, d); }
  Option<std::atomic<int32_t>>& AddOption(std::atomic<int32_t>& target, const OptionDescriptor& d) {
    return Add<std::atomic<int32_t>>(target, d);
  }
  Option<std::string>& AddOption(std::string& target, const OptionDescriptor& d) { return Add<std::string>(target, d); }
  Option<float>& AddOption(float& target, const OptionDescriptor& d) { return Add<float>(target, d); }
  // A bool option that takes one of the truth words as its value.
  Option<bool>& AddOption(bool& target, const OptionDescriptor& d) { return Add<bool>(target, d); }
  // A bool switch without a value.
  Option<bool>& AddSwitchOption(bool& target, const OptionDescriptor& d);
  // Appends an option built by the caller (the parser owns it).
  ArgBase& AddOption(std::unique_ptr<ArgBase> option);
  // Appends a positional argument (not required, unless told).
  Argument& AddArgument(std::string& target, bool required = false);

  void SetProgramName(const std::string& name) { programName_ = name; }
  const std::string& GetProgramName() const { return programName_; }
  void SetIgnoreUnknownOptions(bool on) { ignoreUnknownOptions_ = on; }
  void SetIgnoreUnexpectedArguments(bool on) { ignoreUnexpectedArguments_ = on; }
  void SetSurplusArguments(std::vector<std::string>* list) { surplus_ = list; }
  void SetSurplusWArguments(std::vector<std::wstring>* list) { surplusWide_ = list; }
  void SetMessageSink(MessageSink sink) { sink_ = std::move(sink); }

  // Converts the wide arguments to UTF-8 and parses them; argv[0] is the program.
  CVSSTATUS Parse(int argc, const wchar_t* const* argv);
  // The program path first; it is never parsed.
  CVSSTATUS ParseArguments(const std::vector<std::string>& args);
  // The option that a token names, or null.
  ArgBase* FindOption(const std::string& token) const;

  void ReportMessage(const char* format);
  void ReportMessage(const char* format, const std::string& a);
  void ReportMessage(const char* format, const std::string& a, const std::string& b);

 private:
  template <class T>
  Option<T>& Add(T& target, const OptionDescriptor& d) {
    auto option = std::make_unique<Option<T>>(d, &target, true);
    Option<T>& ref = *option;
    options_.push_back(std::move(option));
    return ref;
  }
  void Deliver(const std::string& text);

  std::vector<std::unique_ptr<ArgBase>> arguments_;
  std::vector<std::unique_ptr<ArgBase>> options_;
  std::vector<std::string>* surplus_ = nullptr;
  std::vector<std::wstring>* surplusWide_ = nullptr;
  std::string programName_;
  bool ignoreUnknownOptions_ = false;
  bool ignoreUnexpectedArguments_ = false;
  MessageSink sink_;
};

using CvsCmdLineParser = CvsCmdLineParserT<char>;

}  // namespace corvash
