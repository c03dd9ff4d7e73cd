#pragma once

// Turns arbitrary bytes into a registry description for the scan fuzzer (and
// for replaying its corpus as a test). Every byte string decodes to some
// registry: a header byte for the fixed keys, then commands of one opcode
// byte and their operands; missing bytes read as zero. Long names and data
// have short codes, so that the buffer limits are reached by small inputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/model/registry_shape.h"

namespace fuzz {

namespace detail {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // An index below `count` (which is not 0).
  std::size_t Pick(std::size_t count) { return Byte() % count; }

  // A length byte then that many bytes; the top codes stand for lengths
  // around the 4096-byte buffer, filled with one repeated byte.
  std::string Text() {
    static constexpr std::size_t kLong[] = {0, 1, 4094, 4095, 4096, 4097, 5000, 65536};
    const std::uint8_t code = Byte();
    if (code >= 0xF8) return std::string(kLong[code - 0xF8], static_cast<char>(Byte()));
    std::string text;
    for (std::uint8_t i = 0; i < code && !Done(); ++i) text.push_back(static_cast<char>(Byte()));
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Lower-cases the letters whose bit is set in `mask` (bit i for letter i
// modulo 8): the fixed paths and the Driver texts in other spellings.
inline std::string Recase(std::string_view text, std::uint8_t mask) {
  // Each byte's two spellings, looked up: long texts are recased often.
  static const std::array<std::array<char, 2>, 256> kSpellings = [] {
    std::array<std::array<char, 2>, 256> spellings{};
    for (std::size_t c = 0; c < spellings.size(); ++c) {
      spellings[c] = {model::UpperByte(static_cast<char>(c)),
                      model::LowerByte(static_cast<char>(c))};
    }
    return spellings;
  }();
  std::string out(text);
  std::size_t letter = 0;
  for (char& c : out) {
    const std::array<char, 2>& spelled = kSpellings[static_cast<unsigned char>(c)];
    const bool is_letter = spelled[0] != spelled[1];
    c = spelled[is_letter && ((mask >> (letter++ % 8)) & 1) ? 1 : 0];
  }
  return out;
}

// A name for a single key: no backslash (it would split the path), never
// empty (it would name the parent).
inline std::string KeyName(Input& in) {
  static constexpr const char* kPrefixes[] = {"", "VID_04F2", "VID_04F2&PID_", "0000"};
  const std::uint8_t form = in.Byte();
  std::string name = Recase(kPrefixes[form & 3], static_cast<std::uint8_t>(form >> 2)) + in.Text();
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name.empty() ? "X" : name;
}

inline constexpr std::uint32_t kDenyMasks[] = {0x20019, 0x1, 0x8, 0x10, 0x20000,
                                               0x2,     0x4, 0x6, 0x20, 0xF003F};

class Decoder {
 public:
  Decoder(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  model::Key Decode() {
    const std::uint8_t header = in_.Byte();
    class_root_ =
        &model::MakePath(root_, Recase("SYSTEM\\ControlSet001\\Control\\Class", in_.Byte()));
    keys_.push_back(class_root_);
    if ((header & 3) != 3) {
      usb_ = &model::MakePath(root_, Recase("SYSTEM\\ControlSet001\\Enum\\USB", in_.Byte()));
      keys_.push_back(usb_);
      devices_.push_back(usb_);  // values or instances placed here test the walk too
    }
    while (!in_.Done()) Command();
    return root_;
  }

 private:
  void Command() {
    switch (in_.Byte() % 8) {
      case 0:
        if (usb_ != nullptr) Add(&model::Child(*usb_, KeyName(in_)), &devices_);
        break;
      case 1:
        if (!devices_.empty()) {
          model::Key& device = *devices_[in_.Pick(devices_.size())];
          Add(&model::Child(device, KeyName(in_)), &instances_);
        }
        break;
      case 2:
        AddDriverKey();
        break;
      case 3: {
        const std::string name = in_.Text();
        Put(name, in_.Text());
        break;
      }
      case 4:
        Put("Class", in_.Text());
        break;
      case 5:
        PutDriver();
        break;
      case 6:
        Fault();
        break;
      default: {
        std::string text = Recase("Image", in_.Byte());
        Terminate(&text);
        Put("Class", text);
        break;
      }
    }
  }

  void Add(model::Key* key, std::vector<model::Key*>* kind) {
    kind->push_back(key);
    keys_.push_back(key);
  }

  // A key to hold values: an instance, else a device key.
  model::Key* ValueHolder() {
    const std::uint8_t choice = in_.Byte();
    std::vector<model::Key*>& pool = (choice & 1) && !instances_.empty() ? instances_ : keys_;
    return pool[choice / 2 % pool.size()];
  }

  // A driver key below the class root: components separated by backslashes,
  // empty ones dropped.
  void AddDriverKey() {
    std::string path;
    for (const char c : in_.Text()) {
      if (c == '\\' && (path.empty() || path.back() == '\\')) continue;
      path.push_back(c);
    }
    if (!path.empty() && path.back() == '\\') path.pop_back();
    if (path.empty()) path = "{c}\\0000";
    keys_.push_back(&model::MakePath(*class_root_, path));
    driver_paths_.push_back(path);
  }

  static std::uint32_t Type(std::uint8_t code) {
    static constexpr std::uint32_t kTypes[] = {1, 2, 7, 3, 4, 0, 11};
    return code < 7 * 32 ? kTypes[code % 7] : code;
  }

  // A value of the input's type under `name` in the input's spelling, on a
  // key of the input's choice.
  void Put(std::string_view name, const std::string& data) {
    model::Key* key = ValueHolder();
    const std::string spelled = Recase(name, in_.Byte());
    model::PutValue(*key, spelled, Type(in_.Byte()), model::Bytes(data.begin(), data.end()));
  }

  void Terminate(std::string* text) {
    const std::uint8_t how = in_.Byte();
    if (how & 1) text->push_back('\0');
    if (how & 2) *text += in_.Text();  // after the NUL, or glued on
  }

  // A Driver value naming a driver key, as made or altered.
  void PutDriver() {
    std::string text =
        driver_paths_.empty() ? in_.Text() : driver_paths_[in_.Pick(driver_paths_.size())];
    const std::uint8_t change = in_.Byte();
    text = Recase(text, in_.Byte());
    switch (change % 8) {
      case 1:
        text += "\\";
        break;
      case 2:
        text = "\\" + text;
        break;
      case 3:
        text += "\\\\";
        break;
      case 4:
        text.clear();
        break;
      case 5:
        text = text.substr(0, text.find('\\'));
        break;
      default:
        break;
    }
    Terminate(&text);
    Put("Driver", text);
  }

  void Fault() {
    model::Key& key = *keys_[in_.Pick(keys_.size())];
    const std::uint8_t kind = in_.Byte();
    switch (kind % 4) {
      case 0:
        key.denied_rights |= kDenyMasks[in_.Pick(std::size(kDenyMasks))];
        break;
      case 1:
        key.fail_subkey_count = true;
        break;
      case 2:
        key.fail_enum_indexes.insert(in_.Byte() % 16);
        break;
      default:
        key.fail_set_value = true;
        break;
    }
  }

  Input in_;
  model::Key root_;
  model::Key* class_root_ = nullptr;
  model::Key* usb_ = nullptr;
  std::vector<model::Key*> keys_;
  std::vector<model::Key*> devices_;
  std::vector<model::Key*> instances_;
  std::vector<std::string> driver_paths_;
};

}  // namespace detail

inline model::Key DecodeRegistry(const std::uint8_t* data, std::size_t size) {
  return detail::Decoder(data, size).Decode();
}

}  // namespace fuzz
