/*
 * Converts the server's stored records to and from the JSON store file. Decoding parses the text
 * with Boost.JSON and reads it into the plain file records through readObject and per-field
 * readers, refusing unknown keys and wrong types. It then checks for trailing text and the version
 * before building control::MemoryRecords. Records are added as devices, endpoints, networks, then
 * memberships, because each later kind is checked against those already added; RepairVirtualIPs
 * then runs over the whole set. Encoding writes the same keys through indentedWriter, leaving out
 * empty sections and empty or zero optional fields.
 */
#include "server/internal/filestore/codec.h"

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <unordered_set>

#include "platform/json_text.h"
#include "platform/strings.h"
#include "server/internal/control/engine.h"
#include "server/internal/control/errors.h"
#include "server/internal/control/network_join_proof.h"
#include "server/internal/control/network_policy.h"
#include "server/internal/filestore/filestore.h"
#include "server/internal/identity/identity.h"
#include "server/internal/storerecord/storerecord.h"

namespace corvanlink::filestore {
namespace {

namespace json = boost::json;

// Decoding refuses any other version; encoding always writes this one.
constexpr int64_t kFileVersion = 2;

// --- reading: the document into plain records, refusing keys the format does not have ---

struct fileDevice {
  // ID and PublicKey stay text here until ParseStoredDevice checks them while the records are
  // built.
  std::string ID;
  std::string Name;
  std::string PublicKey;
  Time CreatedAt;
  Time LastSeenAt;
  // Set only when the key is present and not null.
  std::optional<Time> BlockedAt;
};

struct fileNetwork {
  std::string ID;
  std::string Name;
  std::string JoinProofSelector;
  std::string JoinProofPublicKey;
  std::string BroadcastMode;
  std::string UnderlayIPMode;
  // Zero when the key is absent or null; the encoder likewise leaves a zero out.
  int64_t EndpointTTLSeconds = 0;
  std::string VirtualIPv4CIDR;
  int64_t MemberLimit = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct fileState {
  // Stays 0 when the key is absent, which decoding then refuses as an unsupported version.
  int64_t Version = 0;
  std::vector<fileDevice> Devices;
  // In file order.
  std::vector<std::pair<std::string, std::vector<control::Endpoint>>> Endpoints;
  std::vector<fileNetwork> Networks;
  std::vector<control::NetworkMembership> Memberships;
};

// Prefixes the JSON path of the value at fault, as in "json: devices[0].name: expected a string".
// An empty path leaves just "json: " and the problem.
Error readerError(const std::string& where, std::string_view problem) {
  return NewError("json: " + (where.empty() ? "" : where + ": ") + std::string(problem));
}

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// A JSON object read into a record: each key the record knows goes to its field reader; any
// other key fails. A null value leaves the field as it is, like an absent key.
using fieldReader = std::function<Status(const json::value&, const std::string& where)>;

// Each key is found by a linear search of fields, and the first bad key ends the read. Paths join
// with a dot, so key "id" under "devices[2]" reads as "devices[2].id", and a top-level key reads
// as its bare name.
Status readObject(const json::value& v, const std::string& where,
                  std::initializer_list<std::pair<std::string_view, fieldReader>> fields) {
  if (!v.is_object()) {
    return readerError(where, "expected an object");
  }
  for (const auto& entry : v.as_object()) {
    std::string_view key(entry.key().data(), entry.key().size());
    const fieldReader* reader = nullptr;
    for (const auto& [name, r] : fields) {
      if (name == key) {
        reader = &r;
        break;
      }
    }
    if (reader == nullptr) {
      return readerError(where, "unknown field " + strings::Quote(key));
    }
    if (entry.value().is_null()) {
      continue;
    }
    std::string field_where = where.empty() ? std::string(key) : where + "." + std::string(key);
    if (Status st = (*reader)(entry.value(), field_where); !st) {
      return st;
    }
  }
  return OkStatus();
}

// The reader holds a reference to out, so the record must outlive it; inside readObject it does.
fieldReader text(std::string& out) {
  return [&out](const json::value& v, const std::string& where) -> Status {
    if (!v.is_string()) {
      return readerError(where, "expected a string");
    }
    out = std::string(view(v.as_string()));
    return OkStatus();
  };
}

// Boost.JSON keeps non-negative integers above INT64_MAX as uint64 and numbers with a fraction or
// exponent as double. Both are refused, so 1.0 is not an integer here.
fieldReader integer(int64_t& out) {
  return [&out](const json::value& v, const std::string& where) -> Status {
    if (v.is_int64()) {
      out = v.as_int64();
    } else if (v.is_uint64() && v.as_uint64() <= uint64_t{INT64_MAX}) {
      out = static_cast<int64_t>(v.as_uint64());
    } else {
      return readerError(where, "expected an integer");
    }
    return OkStatus();
  };
}

fieldReader boolean(bool& out) {
  return [&out](const json::value& v, const std::string& where) -> Status {
    if (!v.is_bool()) {
      return readerError(where, "expected true or false");
    }
    out = v.as_bool();
    return OkStatus();
  };
}

// Accepts only a string in RFC 3339 form; on failure the parse error's text follows the path.
Result<Time> readTime(const json::value& v, const std::string& where) {
  if (!v.is_string()) {
    return readerError(where, "expected a time");
  }
  auto t = ParseRFC3339(view(v.as_string()));
  if (!t) {
    return readerError(where, t.error().message());
  }
  return *t;
}

fieldReader timeField(Time& out) {
  return [&out](const json::value& v, const std::string& where) -> Status {
    auto t = readTime(v, where);
    if (!t) {
      return t.error();
    }
    out = *t;
    return OkStatus();
  };
}

// Unlike timeField, it fills an optional. That optional stays empty when the key is absent or
// null, because readObject then never calls the reader.
fieldReader optionalTime(std::optional<Time>& out) {
  return [&out](const json::value& v, const std::string& where) -> Status {
    auto t = readTime(v, where);
    if (!t) {
      return t.error();
    }
    out = *t;
    return OkStatus();
  };
}

// Reads each element of an array with read(element, where, index).
template <typename ReadElement>
Status readArray(const json::value& v, const std::string& where, ReadElement read) {
  // Element paths carry the index, as in "devices[3]", and the first failing element ends the
  // read.
  if (!v.is_array()) {
    return readerError(where, "expected an array");
  }
  const json::array& a = v.as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    if (Status st = read(a[i], where + "[" + std::to_string(i) + "]"); !st) {
      return st;
    }
  }
  return OkStatus();
}

Status readEndpoint(const json::value& v, const std::string& where, control::Endpoint& e) {
  return readObject(
      v, where,
      {{"addr", text(e.Addr)}, {"source", text(e.Source)}, {"updatedAt", timeField(e.UpdatedAt)}});
}

Status readDevice(const json::value& v, const std::string& where, fileDevice& d) {
  return readObject(v, where,
                    {{"id", text(d.ID)},
                     {"name", text(d.Name)},
                     {"publicKey", text(d.PublicKey)},
                     {"createdAt", timeField(d.CreatedAt)},
                     {"lastSeenAt", timeField(d.LastSeenAt)},
                     {"blockedAt", optionalTime(d.BlockedAt)}});
}

Status readNetwork(const json::value& v, const std::string& where, fileNetwork& n) {
  return readObject(v, where,
                    {{"id", text(n.ID)},
                     {"name", text(n.Name)},
                     {"joinProofSelector", text(n.JoinProofSelector)},
                     {"joinProofPublicKey", text(n.JoinProofPublicKey)},
                     {"broadcastMode", text(n.BroadcastMode)},
                     {"underlayIpMode", text(n.UnderlayIPMode)},
                     {"endpointTtlSeconds", integer(n.EndpointTTLSeconds)},
                     {"virtualIpv4Cidr", text(n.VirtualIPv4CIDR)},
                     {"memberLimit", integer(n.MemberLimit)},
                     {"createdAt", timeField(n.CreatedAt)},
                     {"updatedAt", timeField(n.UpdatedAt)}});
}

Status readMembership(const json::value& v, const std::string& where,
                      control::NetworkMembership& m) {
  return readObject(v, where,
                    {{"networkId", text(m.NetworkID)},
                     {"deviceId", text(m.DeviceID)},
                     {"role", text(m.Role)},
                     {"state", text(m.State)},
                     {"autoConnect", boolean(m.AutoConnect)},
                     {"virtualIp", text(m.VirtualIP)},
                     {"joinedAt", timeField(m.JoinedAt)},
                     {"lastSeenAt", timeField(m.LastSeenAt)}});
}

Status readFile(const json::value& v, fileState& f) {
  // Each element is appended before it is read and then filled in place. A half-filled record
  // stays behind on failure, but the error is returned and the whole state is dropped.
  auto devices = [&](const json::value& a, const std::string& where) {
    return readArray(a, where, [&](const json::value& e, const std::string& w) {
      return readDevice(e, w, f.Devices.emplace_back());
    });
  };
  auto endpoints = [&](const json::value& o, const std::string& where) -> Status {
    if (!o.is_object()) {
      return readerError(where, "expected an object");
    }
    for (const auto& entry : o.as_object()) {
      std::string key(entry.key().data(), entry.key().size());
      // The pair is added even for a null list, so that entry's device id is still parsed and must
      // still exist when the records are built.
      std::vector<control::Endpoint>& list =
          f.Endpoints.emplace_back(key, std::vector<control::Endpoint>{}).second;
      if (entry.value().is_null()) {
        continue;
      }
      std::string list_where = where;
      // Element paths are the object path, a dot and the device id, then the index.
      list_where.append(".").append(key);
      Status st =
          readArray(entry.value(), list_where, [&](const json::value& e, const std::string& w) {
            return readEndpoint(e, w, list.emplace_back());
          });
      if (!st) {
        return st;
      }
    }
    return OkStatus();
  };
  auto networks = [&](const json::value& a, const std::string& where) {
    return readArray(a, where, [&](const json::value& e, const std::string& w) {
      return readNetwork(e, w, f.Networks.emplace_back());
    });
  };
  auto memberships = [&](const json::value& a, const std::string& where) {
    return readArray(a, where, [&](const json::value& e, const std::string& w) {
      return readMembership(e, w, f.Memberships.emplace_back());
    });
  };
  // readObject skips null values, so "devices": null, as the encoder writes when there are no
  // devices, leaves the list empty.
  return readObject(v, "",
                    {{"version", integer(f.Version)},
                     {"devices", devices},
                     {"endpoints", endpoints},
                     {"networks", networks},
                     {"memberships", memberships}});
}

bool onlyWhiteSpace(std::string_view s) {
  // The four whitespace characters JSON allows.
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// --- writing: the document with two-space indentation ---

class indentedWriter {
 public:
  void BeginObject() { open('{'); }
  void EndObject() { close('}'); }
  void BeginArray() { open('['); }
  void EndArray() { close(']'); }

  void Key(std::string_view key) {
    nextElement();
    jsontext::AppendString(out_, key, kEscapeHTML);
    out_ += ": ";
    after_key_ = true;
  }
  void String(std::string_view s) {
    startValue();
    jsontext::AppendString(out_, s, kEscapeHTML);
  }
  void Int(int64_t v) {
    startValue();
    out_ += std::to_string(v);
  }
  void Bool(bool v) {
    startValue();
    out_ += v ? "true" : "false";
  }
  void Null() {
    startValue();
    out_ += "null";
  }

  // Rvalue-qualified, so the writer is used up; adds the final newline.
  std::string Finish() && {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  // Text values are written with <, > and & escaped, like every JSON document the server writes,
  // so that a store file pasted into another document cannot close a tag.
  static constexpr bool kEscapeHTML = true;

  void startValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    nextElement();
  }
  // Outside any container, nothing is added. Trace for one key a with value 1: open writes "{";
  // Key finds count 0, so writes no comma, then a newline, two spaces and "a": ; Int writes 1 on
  // that line. close then sees count 1 and puts "}" on a new line.
  void nextElement() {
    if (counts_.empty()) {
      return;
    }
    if (counts_.back()++ > 0) {
      out_ += ',';
    }
    newline(counts_.size());
  }
  void open(char c) {
    startValue();
    out_ += c;
    counts_.push_back(0);
  }
  // Needs a matching open. An empty container closes on the same line, as {} or [].
  void close(char c) {
    bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) {
      newline(counts_.size());
    }
    out_ += c;
  }
  void newline(size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
  }

  std::string out_;
  // One count per open container, of the elements written in it so far; every element after the
  // first is preceded by a comma.
  std::vector<size_t> counts_;
  // Set by Key, so the next value stays on the key's line instead of starting a new element.
  bool after_key_ = false;
};

void writeTime(indentedWriter& w, std::string_view key, Time t) {
  w.Key(key);
  // The nanosecond RFC 3339 form keeps sub-second parts.
  w.String(t.FormatRFC3339Nano());
}

void writeText(indentedWriter& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

}  // namespace

Result<control::MemoryRecords> DecodeStoreFile(std::string_view bytes) {
  json::parser parser;
  boost::system::error_code ec;
  // write_some parses one JSON value and reports how many bytes it used; on a syntax error that
  // count is where parsing stopped, and it goes into the message.
  size_t used = parser.write_some(bytes.data(), bytes.size(), ec);
  if (ec) {
    return NewError("json: " + ec.message() + " at offset " + std::to_string(used));
  }
  fileState file;
  if (Status st = readFile(parser.release(), file); !st) {
    return st.error();
  }
  // Checked only after the fields are read, so a document with both a bad field and trailing text
  // reports the field.
  if (!onlyWhiteSpace(bytes.substr(used))) {
    return NewError("unexpected trailing json");
  }
  if (file.Version != kFileVersion) {
    return NewError("unsupported store version");
  }

  control::MemoryRecords s;
  for (fileDevice& raw : file.Devices) {
    auto parsed = storerecord::ParseStoredDevice(raw.ID, raw.PublicKey);
    if (!parsed) {
      return parsed.error();
    }
    // A device is refused if an earlier one already holds its id or its public key.
    if (*s.FindDevice(parsed->ID)) {
      return NewError("duplicate device id");
    }
    if (*s.FindDeviceByPublicKey(parsed->PublicKey)) {
      return NewError("duplicate device public key");
    }
    (void)s.PutDevice(control::Device{parsed->ID, std::move(raw.Name), std::move(parsed->PublicKey),
                                      raw.CreatedAt, raw.LastSeenAt, raw.BlockedAt});
  }

  // All devices are in by now, so each key must name one of them. Keys that parse to the same
  // device id have their lists joined in file order, later after earlier. An empty or null list
  // only checks the id.
  for (auto& [raw_id, list] : file.Endpoints) {
    auto id = identity::ParseDeviceID(raw_id);
    if (!id) {
      return id.error();
    }
    if (!*s.FindDevice(*id)) {
      return NewError("endpoint references unknown device");
    }
    if (list.empty()) {
      continue;
    }
    std::vector<control::Endpoint> stored = *s.FindEndpoints(*id);
    stored.insert(stored.end(), std::make_move_iterator(list.begin()),
                  std::make_move_iterator(list.end()));
    (void)s.PutEndpoints(*id, stored);
  }

  for (fileNetwork& raw : file.Networks) {
    auto id = control::ParseNetworkID(raw.ID);
    if (!id) {
      return id.error();
    }
    // Normalized before the duplicate check, so two names that normalize alike collide.
    auto name = control::NormalizeNetworkName(raw.Name);
    if (!name) {
      return name.error();
    }
    if (*s.FindNetwork(*id)) {
      return NewError("duplicate network id");
    }
    if (*s.FindNetworkByName(*name)) {
      return NewError("duplicate network name");
    }
    // The join proof public key is left empty here; its text goes separately to
    // NormalizeStoredNetwork, whose result is what gets stored.
    control::Network candidate{.ID = *id,
                               .Name = *name,
                               .JoinProofSelector = std::move(raw.JoinProofSelector),
                               .JoinProofPublicKey = {},
                               .BroadcastMode = std::move(raw.BroadcastMode),
                               .UnderlayIPMode = std::move(raw.UnderlayIPMode),
                               .EndpointTTLSeconds = raw.EndpointTTLSeconds,
                               .VirtualIPv4CIDR = std::move(raw.VirtualIPv4CIDR),
                               .MemberLimit = raw.MemberLimit,
                               .CreatedAt = raw.CreatedAt,
                               .UpdatedAt = raw.UpdatedAt};
    auto n = storerecord::NormalizeStoredNetwork(std::move(candidate), raw.JoinProofPublicKey);
    if (!n) {
      return n.error();
    }
    // Checked on the normalized selector.
    if (*s.FindNetworkBySelector(n->JoinProofSelector)) {
      return NewError("duplicate network join proof selector");
    }
    (void)s.PutNetwork(*n);
  }

  for (control::NetworkMembership& m : file.Memberships) {
    auto network_id = control::ParseNetworkID(m.NetworkID);
    if (!network_id) {
      return network_id.error();
    }
    auto device_id = identity::ParseDeviceID(m.DeviceID);
    if (!device_id) {
      return device_id.error();
    }
    if (!*s.FindNetwork(*network_id)) {
      return NewError("membership references unknown network");
    }
    if (!*s.FindDevice(*device_id)) {
      return NewError("membership references unknown device");
    }
    if (*s.FindMembership(*network_id, *device_id)) {
      return NewError("duplicate network membership");
    }
    // The stored membership carries the parsed ids, not the text as read.
    m.NetworkID = std::move(*network_id);
    m.DeviceID = std::move(*device_id);
    (void)s.PutMembership(m);
  }

  // Runs once everything is in, so it sees every network and membership.
  if (Status st = control::RepairVirtualIPs(s); !st) {
    return st.error();
  }
  return s;
}

Result<std::string> EncodeStoreFile(const control::MemoryRecords& records) {
  indentedWriter w;
  w.BeginObject();
  w.Key("version");
  w.Int(kFileVersion);

  w.Key("devices");
  // No devices is written as null, which decoding reads as an empty list; the other sections are
  // left out when empty.
  if (records.devices().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& [id, d] : records.devices()) {
      auto key = identity::EncodePublicKey(d.PublicKey);
      if (!key) {
        return key.error();
      }
      w.BeginObject();
      writeText(w, "id", d.ID);
      writeText(w, "name", d.Name);
      writeText(w, "publicKey", *key);
      writeTime(w, "createdAt", d.CreatedAt);
      writeTime(w, "lastSeenAt", d.LastSeenAt);
      // Written only when set; decoding leaves it empty when absent.
      if (d.BlockedAt) {
        writeTime(w, "blockedAt", *d.BlockedAt);
      }
      w.EndObject();
    }
    w.EndArray();
  }

  // The endpoints object appears only if some device has a non-empty list, and empty lists are
  // skipped, so no empty array is written.
  bool any_endpoints = std::any_of(records.endpoints().begin(), records.endpoints().end(),
                                   [](const auto& entry) { return !entry.second.empty(); });
  if (any_endpoints) {
    w.Key("endpoints");
    w.BeginObject();
    for (const auto& [device_id, list] : records.endpoints()) {
      if (list.empty()) {
        continue;
      }
      w.Key(device_id);
      w.BeginArray();
      for (const control::Endpoint& e : list) {
        w.BeginObject();
        writeText(w, "addr", e.Addr);
        writeText(w, "source", e.Source);
        writeTime(w, "updatedAt", e.UpdatedAt);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }

  if (!records.networks().empty()) {
    w.Key("networks");
    w.BeginArray();
    for (const auto& [id, stored] : records.networks()) {
      // The public key is encoded from the stored network and every other field from its
      // normalized policy. An error from either ends the encode with no text returned.
      auto key = identity::EncodePublicKey(stored.JoinProofPublicKey);
      if (!key) {
        return key.error();
      }
      auto n = control::NormalizeNetworkPolicy(stored);
      if (!n) {
        return n.error();
      }
      w.BeginObject();
      writeText(w, "id", n->ID);
      writeText(w, "name", n->Name);
      writeText(w, "joinProofSelector", n->JoinProofSelector);
      writeText(w, "joinProofPublicKey", *key);
      // Empty texts and zero numbers are left out, and decoding restores them as empty or zero.
      if (!n->BroadcastMode.empty()) {
        writeText(w, "broadcastMode", n->BroadcastMode);
      }
      if (!n->UnderlayIPMode.empty()) {
        writeText(w, "underlayIpMode", n->UnderlayIPMode);
      }
      if (n->EndpointTTLSeconds != 0) {
        w.Key("endpointTtlSeconds");
        w.Int(n->EndpointTTLSeconds);
      }
      if (!n->VirtualIPv4CIDR.empty()) {
        writeText(w, "virtualIpv4Cidr", n->VirtualIPv4CIDR);
      }
      if (n->MemberLimit != 0) {
        w.Key("memberLimit");
        w.Int(n->MemberLimit);
      }
      writeTime(w, "createdAt", n->CreatedAt);
      writeTime(w, "updatedAt", n->UpdatedAt);
      w.EndObject();
    }
    w.EndArray();
  }

  if (!records.memberships().empty()) {
    w.Key("memberships");
    w.BeginArray();
    for (const auto& [key, m] : records.memberships()) {
      w.BeginObject();
      writeText(w, "networkId", m.NetworkID);
      writeText(w, "deviceId", m.DeviceID);
      writeText(w, "role", m.Role);
      writeText(w, "state", m.State);
      // Always written, even when false.
      w.Key("autoConnect");
      w.Bool(m.AutoConnect);
      if (!m.VirtualIP.empty()) {
        writeText(w, "virtualIp", m.VirtualIP);
      }
      writeTime(w, "joinedAt", m.JoinedAt);
      writeTime(w, "lastSeenAt", m.LastSeenAt);
      w.EndObject();
    }
    w.EndArray();
  }

  w.EndObject();
  return std::move(w).Finish();
}

}  // namespace corvanlink::filestore
