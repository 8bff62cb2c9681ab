// config_decoder.cpp -- the event handler that walks config.json through the key tables
#include "json/config_decoder.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <vector>

#include "base/utf8.hpp"
#include "json/json_space.hpp"
#include "json/json_text_repair.hpp"

namespace config_decoder {

std::string WellFormed(std::string_view raw) { return utf8::ReplaceInvalid(raw); }

namespace {

namespace json = boost::json;

// Case-insensitive comparison against an ASCII key, with Unicode simple case
// folding: besides ASCII letters, KELVIN SIGN folds to 'k' and LONG S to 's',
// which are the only non-ASCII letters that fold onto ASCII ones.
bool keyMatches(std::string_view given, std::string_view wanted) {
  size_t i = 0;
  for (char w : wanted) {
    if (i >= given.size()) return false;
    const unsigned char c = static_cast<unsigned char>(given[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      i += 1;
    } else if (given.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (given.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != w) return false;
  }
  return i == given.size();
}

bool isList(Kind k) {
  return k == Kind::Texts || k == Kind::TextOrTexts || k == Kind::Sections || k == Kind::Rows;
}

class Decoder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  Decoder(const Table& keys, std::string_view words, void* into)
      : root_{"", Kind::Section, words, &keys, [](void* r) { return r; }}, into_(into) {}

  const std::optional<std::string>& firstMismatch() const { return mismatch_; }
  void reportUnknownKeys(std::vector<UnknownKey>& into) { unknown_ = &into; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    const Target t = nextTarget();
    const Kind wanted = t.element ? (t.inRow ? Kind::Rows : Kind::Sections) : Kind::Section;
    if (t.field &&
        (t.field->kind == wanted || (!t.element && t.field->kind == Kind::TextOrSection))) {
      Frame entry{t.field->keys, nullptr, t.field->enter(t.record)};
      if (t.element) {
        entry.entryOf = t.field;
        entry.owner = t.record;
        entry.index = frames_.back().count++;
      }
      if (unknown_) {
        entry.path = t.element ? frames_.back().path + "[" + std::to_string(entry.index) + "]"
                               : memberPath();
      }
      frames_.push_back(entry);
    } else {
      mismatchIf(t, "an object");
      frames_.push_back({});
    }
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return pop(); }

  bool on_array_begin(json::error_code&) {
    const Target t = nextTarget();
    if (t.field && !t.element && isList(t.field->kind)) {
      // A list given again replaces the earlier one, as any repeated key does.
      t.field->clear(t.record);
      frames_.push_back({nullptr, t.field, t.record});
      if (unknown_) frames_.back().path = memberPath();
    } else if (t.field && t.element && !t.inRow && t.field->kind == Kind::Rows) {
      Frame row{nullptr, t.field, t.field->row(t.record)};
      row.row = true;
      const std::size_t at = frames_.back().count++;
      if (unknown_) row.path = frames_.back().path + "[" + std::to_string(at) + "]";
      frames_.push_back(row);
    } else {
      mismatchIf(t, "an array");
      frames_.push_back({});
    }
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return pop(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    const Table* keys = frames_.back().keys;
    keyField_ = fieldOfKey(keys, text_);
    if (keyField_ == nullptr && keys != nullptr && !keys->unknownKey.empty()) {
      mismatch(std::string(keys->unknownKey) + " \"" + WellFormed(text_) +
               "\" (known: " + knownKeys(*keys) + ")");
    }
    if (unknown_) {
      key_ = WellFormed(text_);
      if (keyField_ == nullptr && keys != nullptr && keys->unknownKey.empty()) {
        unknown_->push_back({memberPath(), key_, keys});
      }
    }
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    const Target t = nextTarget();
    const Kind k = t.field ? t.field->kind : Kind::Flag;
    const bool wanted = t.element
                            ? k == Kind::Texts || k == Kind::TextOrTexts
                            : k == Kind::Text || k == Kind::TextOrTexts || k == Kind::TextOrSection;
    if (t.field && wanted) {
      if (!t.element && k == Kind::TextOrTexts) t.field->clear(t.record);  // a list of one
      take(*t.field, t.field->text(t.record, text_));
    } else {
      mismatchIf(t, "a string");
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) { return number({i, false}); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return number({std::nullopt, true});
  }
  // 1e5 is a whole number too; the parser's value is close enough to tell.
  bool on_double(double d, json::string_view, json::error_code&) {
    if (d != std::floor(d)) return number({std::nullopt, false});  // also NaN and infinities
    if (d >= 9.2e18) return number({std::nullopt, true});
    if (d <= -9.2e18) return number({std::nullopt, false});
    return number({static_cast<std::int64_t>(d), false});
  }

  bool on_bool(bool b, json::error_code&) {
    const Target t = nextTarget();
    if (t.field && !t.element && t.field->kind == Kind::Flag) {
      t.field->flag(t.record, b);
    } else {
      mismatchIf(t, "a boolean");
    }
    return true;
  }
  // A null anywhere leaves the field as it was; in a list, it adds nothing.
  bool on_null(json::error_code&) { return true; }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // An object (keys set), a list (list set), or a value whose contents are not read.
  struct Frame {
    const Table* keys = nullptr;
    const Field* list = nullptr;
    void* record = nullptr;
    std::size_t count = 0;  // a list: the entries begun so far
    // An entry of a list of objects: which list, whose, and where in it.
    const Field* entryOf = nullptr;
    void* owner = nullptr;
    std::size_t index = 0;
    std::string path = {};  // kept only while unknown keys are reported
    bool row = false;       // a list: one row of a list of rows
  };

  // Where the member of the last key stands, as a finding names it.
  std::string memberPath() const {
    if (frames_.empty() || frames_.back().path.empty()) return key_;
    return frames_.back().path + "." + key_;
  }

  // Where the next value goes: to a member of `record`, or as one element of
  // its list. No field: nowhere, and no kind is wrong for it.
  struct Target {
    const Field* field = nullptr;
    void* record = nullptr;
    bool element = false;
    bool inRow = false;  // an element of one row of a list of rows
  };

  Target nextTarget() const {
    if (frames_.empty()) return {&root_, into_, false};
    const Frame& f = frames_.back();
    if (f.list) return {f.list, f.record, true, f.row};
    if (f.keys) return {keyField_, f.record, false};
    return {};
  }

  static const Field* fieldOfKey(const Table* keys, std::string_view key) {
    if (keys == nullptr) return nullptr;
    for (const Field& f : keys->fields) {
      if (keyMatches(key, f.key)) return &f;
    }
    return nullptr;
  }

  bool number(Number n) {
    const Target t = nextTarget();
    if (t.field && !t.element && t.field->kind == Kind::Whole) {
      take(*t.field, t.field->whole(t.record, n));
    } else {
      mismatchIf(t, "a number");
    }
    return true;
  }

  static std::string knownKeys(const Table& keys) {
    std::string known;
    for (const Field& f : keys.fields) {
      if (!known.empty()) known += ", ";
      known += f.key;
    }
    return known;
  }

  void take(const Field& f, Verdict v) {
    if (v.taken) return;
    mismatch(v.why.empty() ? std::string(f.words) : std::move(v.why));
  }

  void mismatchIf(const Target& t, std::string_view found) {
    if (!t.field) return;
    mismatch(std::string(t.field->words) + ", not " + std::string(found));
  }

  // Only the first counts. Inside a labelled entry, its label is added once
  // the entry has ended, since the key it is named by may come later.
  void mismatch(std::string words) {
    if (mismatch_) return;
    mismatch_ = std::move(words);
    for (std::size_t i = frames_.size(); i-- > 0;) {
      if (frames_[i].entryOf != nullptr && frames_[i].entryOf->label != nullptr) {
        labelAt_ = i;
        break;
      }
    }
  }

  bool pop() {
    const Frame& f = frames_.back();
    if (labelAt_ == frames_.size() - 1) {
      *mismatch_ = f.entryOf->label(f.owner, f.index) + ": " + *mismatch_;
      labelAt_.reset();
    }
    frames_.pop_back();
    return true;
  }

  const Field root_;
  void* const into_;
  std::vector<Frame> frames_;
  const Field* keyField_ = nullptr;
  std::string text_;
  std::vector<UnknownKey>* unknown_ = nullptr;
  std::string key_;  // the last key, while unknown keys are reported
  std::optional<std::string> mismatch_;
  std::optional<std::size_t> labelAt_;  // the frame whose end names the entry of mismatch_
};

json::parse_options readerOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // such bytes become U+FFFD rather than refusing the file
  return opt;
}

}  // namespace

// Feeds the parser piece by piece so that nothing after the first value is read.
struct Reader::State {
  State(const Table& keys, std::string_view words, void* into)
      : parser(readerOptions(), keys, words, into) {}

  bool parse(std::string_view chunk) {
    for (char c : chunk) {
      if (!IsJsonSpace(c)) {
        sawValue = true;
        break;
      }
    }
    json::error_code ec;
    const size_t used = parser.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) return fail(ec, offset + used);
    offset += used;
    return !parser.done();
  }

  bool fail(json::error_code ec, size_t at) {
    if (ec == json::error::incomplete) {
      result = Error{sawValue ? "unexpected EOF" : "EOF"};
    } else {
      result = Error{"invalid JSON at byte " + std::to_string(at) + ": " + ec.message()};
    }
    return false;
  }

  JsonTextRepair repair;
  json::basic_parser<Decoder> parser;
  size_t offset = 0;
  bool sawValue = false;
  MaybeError result;
};

Reader::Reader(const Table& keys, std::string_view words, void* into)
    : state_(std::make_unique<State>(keys, words, into)) {}

Reader::~Reader() = default;

bool Reader::Feed(std::string_view piece) { return state_->parse(state_->repair.Feed(piece)); }

void Reader::Finish() {
  State& s = *state_;
  if (s.result || s.parser.done()) return;
  if (!s.parse(s.repair.Finish())) return;
  json::error_code ec;
  const size_t used = s.parser.write_some(false, nullptr, 0, ec);
  if (ec) s.fail(ec, s.offset + used);
}

void Reader::ReportUnknownKeys(std::vector<UnknownKey>& into) {
  state_->parser.handler().reportUnknownKeys(into);
}

MaybeError Reader::Result() const {
  if (state_->result) return state_->result;
  if (const auto& mismatch = state_->parser.handler().firstMismatch()) return Error{*mismatch};
  return std::nullopt;
}

}  // namespace config_decoder
