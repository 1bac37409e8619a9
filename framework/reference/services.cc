// The reference framework's core, configuration nodes and log.
#include "framework/reference/services.h"

#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "framework/iknown.h"

namespace plexa {
namespace reference {
namespace {

// Shared by the QueryInterface methods here. A null |mine| matches no identifier, which is how
// ConfigNode answers nothing. |out| is cleared on a mismatch, and a match hands out |self| without
// calling AddRef.
int32_t Answer(const char* mine, IKnown* self, const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  if (mine != nullptr && identifier != nullptr && std::strcmp(identifier, mine) == 0) {
    *out = self;
    return 1;
  }
  *out = nullptr;
  return 0;
}

// Dropping '\r' lets files with CRLF line ends parse like LF ones, since getline leaves the '\r'
// on the line. Text of blanks only gives "".
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Core

Core::Core() {
  // Publishing an empty table at once means table_ is never null, so Find and Register read it
  // unchecked.
  all_.push_back(std::make_unique<const Table>());
  table_.store(all_.back().get());
}

Core::~Core() = default;

int32_t Core::QueryInterface(const char* identifier, IKnown** out) {
  return Answer(plexa_id::kCore, this, identifier, out);
}

// Copy on write: each call copies the current map, adds one entry and swaps the pointer, so a
// reader sees either the old table or the new one, whole. After three registrations all_ holds
// four tables, with 0, 1, 2 and 3 entries.
int32_t Core::Register(const char* id, IManager* manager) {
  if (id == nullptr || manager == nullptr) return -1;
  PLEXA2::CLockGuard guard(lock_);
  const Table* current = table_.load();
  if (current->find(id) != current->end()) return -1;
  try {
    auto next = std::make_unique<Table>(*current);
    (*next)[id] = manager;
    all_.push_back(nullptr);  // reserve the slot before publishing
    // Nothing from here on can throw, so a table that readers may already hold is not freed by
    // unwinding. The release store pairs with the acquire load in Find, which makes the map's
    // contents visible along with the pointer.
    table_.store(next.get(), std::memory_order_release);
    all_.back() = std::move(next);  // old tables stay alive for readers
  } catch (const std::bad_alloc&) {
    if (!all_.empty() && all_.back() == nullptr) all_.pop_back();
    return -1;
  }
  return 0;
}

IManager* Core::Find(const char* id) const {
  if (id == nullptr) return nullptr;
  const Table* t = table_.load(std::memory_order_acquire);
  auto it = t->find(id);
  return it == t->end() ? nullptr : it->second;
}

// An unknown id counts in calls_ and unknown_ but not in failed_. A manager may itself return -1,
// so the counters tell the two cases apart where the result cannot.
int32_t Core::CallManager(const char* plugin_id, IUnPacker* request, IPacker* answer) {
  calls_.fetch_add(1);
  IManager* manager = Find(plugin_id);
  if (manager == nullptr) {
    unknown_.fetch_add(1);
    return -1;
  }
  // No lock is held here, so managers run in parallel and may call back into the core.
  const int32_t rc = manager->ProcessRequest(request, answer);
  if (rc != 0) failed_.fetch_add(1);
  return rc;
}

// ---------------------------------------------------------------------------
// ConfigNode

int32_t ConfigNode::QueryInterface(const char* identifier, IKnown** out) {
  return Answer(nullptr, this, identifier, out);
}

IConfigNode* ConfigNode::GetChild(const char* name) {
  if (name == nullptr) return nullptr;
  for (auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

const char* ConfigNode::GetAttribute(const char* name) {
  if (name == nullptr) return nullptr;
  for (auto& a : attributes_) {
    // Points into the stored string: a later SetAttribute on this node can invalidate it.
    if (a.first == name) return a.second.c_str();
  }
  return nullptr;
}

ConfigNode& ConfigNode::AddChild(const std::string& name) {
  // Children are held by pointer, so references to them survive growth of the vector;
  // ParseConfigText relies on this for its current node.
  children_.push_back(std::make_unique<ConfigNode>(name));
  return *children_.back();
}

ConfigNode& ConfigNode::Child(const std::string& name) {
  IConfigNode* c = GetChild(name.c_str());
  return c ? *static_cast<ConfigNode*>(c) : AddChild(name);
}

// A replaced attribute keeps its place, so attributes() stays in the order the names were first
// set.
ConfigNode& ConfigNode::SetAttribute(const std::string& name, const std::string& value) {
  for (auto& a : attributes_) {
    if (a.first == name) {
      a.second = value;
      return *this;
    }
  }
  attributes_.emplace_back(name, value);
  return *this;
}

// Works line by line and changes |root| as it goes: after a false return, the nodes and attributes
// read before the bad line remain. A repeated section continues the existing node, and a repeated
// key keeps its last value.
bool ParseConfigText(const std::string& text, ConfigNode& root, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  ConfigNode* current = &root;
  int line_no = 0;
  while (std::getline(in, raw)) {
    ++line_no;
    // Nodes and attributes are looked up by C strings: a NUL byte would
    // cut a name short.
    if (raw.find('\0') != std::string::npos) {
      if (error) *error = "line " + std::to_string(line_no) + ": NUL byte";
      return false;
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // A lone "[" fails here too, so the line has at least two characters when the brackets are
      // cut off.
      if (line.back() != ']') {
        if (error) *error = "line " + std::to_string(line_no) + ": unclosed section header";
        return false;
      }
      current = &root;
      std::string path = line.substr(1, line.size() - 2);
      size_t start = 0;
      // The bound includes path.size() so that a trailing slash yields one more, empty part.
      // "[a/]" has start 2 and size 2 on the second pass, and is refused.
      while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const std::string part =
            Trim(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (!part.empty()) {
          // An empty part is accepted only when it is the whole path, as in "[]", which leaves
          // current at the root. "[/a]" and "[a//b]" are errors.
          current = &current->Child(part);
        } else if (slash != std::string::npos || start != 0) {
          if (error) *error = "line " + std::to_string(line_no) + ": empty section name";
          return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      continue;
    }
    const size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    // Covers both a line without '=' and one such as "= x". Past this point eq is a real position;
    // splitting at the first '=' turns "a = b = c" into key "a" and value "b = c".
    if (key.empty()) {
      if (error) *error = "line " + std::to_string(line_no) + ": expected key = value";
      return false;
    }
    current->SetAttribute(key, Trim(line.substr(eq + 1)));
  }
  return true;
}

bool LoadConfigFile(const std::string& path, ConfigNode& root, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  // An empty file gives empty text, which parses successfully and adds nothing.
  return ParseConfigText(all.str(), root, error);
}

// ---------------------------------------------------------------------------
// Log

Log::Log(const std::string& path) {
  out_ = std::fopen(path.c_str(), "a");
  owns_out_ = out_ != nullptr;
}

Log::~Log() {
  // A stream passed in by the caller stays open; owns_out_ is true only after a successful fopen,
  // so fclose never gets null.
  if (owns_out_) std::fclose(out_);
}

int32_t Log::QueryInterface(const char* identifier, IKnown** out) {
  return Answer(plexa_id::kLog, this, identifier, out);
}

int32_t Log::AddLog(const char* source, int32_t code, const char* text) {
  // Both "%s" and the std::string in Entry need a non-null pointer.
  if (source == nullptr) source = "";
  if (text == nullptr) text = "";
  // One lock spans the write and the store, so the stream and the kept entries have the same
  // order.
  PLEXA2::CLockGuard guard(lock_);
  if (out_ != nullptr) {
    std::fprintf(out_, "%s %d %s\n", source, static_cast<int>(code), text);
    std::fflush(out_);
  }
  try {
    if (entries_.size() < kKeptEntries) {
      entries_.push_back(Entry{source, code, text});
    } else {
      // Overwrites the oldest entry, then moves the mark on. With 10000 kept, entry 10001 goes
      // into slot 0 and oldest_ becomes 1; after slot 9999 it wraps to 0.
      entries_[oldest_] = Entry{source, code, text};
      oldest_ = (oldest_ + 1) % kKeptEntries;
    }
  } catch (const std::bad_alloc&) {
    return -1;  // written to the file, not kept
  }
  return 0;
}

std::vector<Log::Entry> Log::Entries() {
  PLEXA2::CLockGuard guard(lock_);
  // Unrolls the ring into a copy, oldest first. After 10003 entries oldest_ is 3: slots 3 to 9999
  // come first, then 0 to 2. Until the ring is full oldest_ is 0 and the second part is empty.
  std::vector<Entry> in_order(entries_.begin() + static_cast<std::ptrdiff_t>(oldest_), entries_.end());
  in_order.insert(in_order.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(oldest_));
  return in_order;
}

size_t Log::Count() {
  PLEXA2::CLockGuard guard(lock_);
  // Entries kept now, at most kKeptEntries, not the number ever logged.
  return entries_.size();
}

// Searches only the kept entries; an empty |text_part| matches on the code alone.
bool Log::Contains(int32_t code, const std::string& text_part) {
  PLEXA2::CLockGuard guard(lock_);
  for (const Entry& e : entries_) {
    if (e.code == code && e.text.find(text_part) != std::string::npos) return true;
  }
  return false;
}

void Log::Clear() {
  PLEXA2::CLockGuard guard(lock_);
  entries_.clear();
  // Refilling starts again at slot 0, so a stale mark would make Entries start beyond the end of a
  // short vector.
  oldest_ = 0;
}

}  // namespace reference
}  // namespace plexa
