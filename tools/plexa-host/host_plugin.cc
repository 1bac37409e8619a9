// The host's plug-in "host"; see host_plugin.h.
#include "tools/plexa-host/host_plugin.h"

#include <algorithm>
#include <utility>

namespace plexa_host {

namespace {

// Shared by all columns the host declares, also those filled with AddInt.
constexpr char kType = 'S';
constexpr int32_t kWidth = 255;
constexpr int32_t kScale = 4;

// Declares the columns in the order in which the values must follow, row by row; callers finish
// this before they add the first value.
void Columns(IPacker* answer, std::initializer_list<const char*> names) {
  for (const char* n : names) answer->AddField(n, kType, kWidth, kScale);
}

// Call it before other columns are declared: the answer is then one column, error_info, with one
// value. FunctionsOf looks for that same column in the answers of other plug-ins.
int32_t Fail(IPacker* answer, const std::string& text) {
  Columns(answer, {"error_info"});
  answer->AddStr(text.c_str());
  return -1;
}

const std::vector<FunctionInfo>& OwnFunctions() {
  static const std::vector<FunctionInfo> functions = {
      {0, "GetFuncList", "this plug-in's functions"},
      {1, "ListPlugins", "the plug-ins the host carries, with the number of their functions"},
      {2, "ListFunctions", "the functions of every plug-in, or of the one named in field plugin"},
  };
  return functions;
}

}  // namespace

// Registers with the core first, so a plug-in that the core refuses is never listed. The lock
// covers the list alone and is not held during the registration.
int32_t HostPlugin::Carry(const std::string& id, IManager* manager, const std::string& description,
                          std::vector<FunctionInfo> functions) {
  if (core_.Register(id.c_str(), manager) != 0) return -1;
  // Sorted once here, so that answers can go through the functions in order of their numbers.
  std::sort(functions.begin(), functions.end(),
            [](const FunctionInfo& a, const FunctionInfo& b) { return a.number < b.number; });
  Entry e{id, description, false, std::move(functions)};
  std::lock_guard<std::mutex> guard(lock_);
  // Finds the place that keeps the entries sorted by id, which is the order ProcessRequest lists
  // them in.
  auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& x, const std::string& key) { return x.id < key; });
  entries_.insert(at, std::move(e));
  return 0;
}

int32_t HostPlugin::CarrySelfDescribing(const std::string& id, IManager* manager, const std::string& description) {
  if (Carry(id, manager, description, {}) != 0) return -1;
  // Carry has released the lock by now. It could not be held around that call, because std::mutex
  // must not be locked twice by one thread.
  std::lock_guard<std::mutex> guard(lock_);
  for (Entry& e : entries_) {
    if (e.id == id) e.self_describing = true;
  }
  return 0;
}

// The host is entered as an ordinary plug-in with a stored list, not as a self-describing one, so
// FunctionsOf does not call back into the host to list it.
int32_t HostPlugin::CarryItself() {
  return Carry(kId, this, "the host: which plug-ins it carries and their functions", OwnFunctions());
}

// Returns a copy, so that ProcessRequest can walk the entries without the lock while FunctionsOf
// calls into other plug-ins, which may take long.
std::vector<HostPlugin::Entry> HostPlugin::Entries() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

// Gives the stored list or, for a self-describing plug-in, asks its function 0 through the core
// and reads the table it answers. On false, out is empty and why holds the reason.
bool HostPlugin::FunctionsOf(const Entry& entry, std::vector<FunctionInfo>* out, std::string* why) {
  out->clear();
  if (!entry.self_describing) {
    *out = entry.functions;
    return true;
  }
  const std::string bytes = plexa::reference::BuildRequest(pack_, 2, {{"plugin_id", entry.id}, {"function_id", "0"}});
  IUnPacker* request = bytes.empty() ? nullptr : pack_.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  IPacker* answer = pack_.GetPacker(2);
  if (request == nullptr || answer == nullptr) {
    // One of the two may exist without the other, and the one that does must still be released.
    if (request != nullptr) request->Release();
    if (answer != nullptr) answer->Release();
    *why = "the host cannot make packets to ask it";
    return false;
  }
  const int32_t result = core_.CallManager(entry.id.c_str(), request, answer);
  // Whatever code the plug-in returned becomes 0 or -1 in the packet. The packet has to be ended
  // before its buffer is taken.
  answer->SetReturnCode(result == 0 ? 0 : -1);
  answer->EndPack();
  void* buffer = answer->GetPackBuf();
  // The table is read out before the buffer is freed; from there on the code works with t alone.
  plexa::reference::Table t = plexa::reference::ReadTable(pack_, buffer, answer->GetPackLen());
  answer->FreeMem(buffer);
  answer->Release();
  request->Release();
  // Columns are found by name, so their order is free. The number is required, while a missing
  // name column just leaves the names empty.
  int number = -1, name = -1;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (t.columns[c].name == "function_id") number = static_cast<int>(c);
    if (t.columns[c].name == "function_name") name = static_cast<int>(c);
  }
  if (result != 0 || !t.ok || number < 0) {
    const std::string* info = t.Find("error_info");
    *why = "its function 0 gave no function list" + (info != nullptr ? ": " + *info : std::string());
    return false;
  }
  for (const auto& row : t.rows) {
    if (static_cast<size_t>(number) >= row.size()) continue;
    FunctionInfo f{0, name >= 0 && static_cast<size_t>(name) < row.size() ? row[name] : "", ""};
    try {
      // stol throws when the text does not begin with a number or the number is out of range for
      // long; trailing text is ignored, so "7x" counts as 7.
      f.number = static_cast<int32_t>(std::stol(row[number]));
    } catch (...) {
      continue;  // not a number: not a function this list can name
    }
    out->push_back(std::move(f));
  }
  // Stable, so functions with the same number stay in the order the plug-in gave.
  std::stable_sort(out->begin(), out->end(),
                   [](const FunctionInfo& a, const FunctionInfo& b) { return a.number < b.number; });
  return true;
}

int32_t HostPlugin::ProcessRequest(IUnPacker* request, IPacker* answer) {
  const int32_t function = request->GetInt("function_id");
  if (function == 0) {
    Columns(answer, {"function_id", "function_name"});
    for (const FunctionInfo& f : OwnFunctions()) {
      answer->AddInt(f.number);
      answer->AddStr(f.name.c_str());
    }
    return 0;
  }
  // One copy serves the whole request, so a plug-in carried meanwhile cannot change the list
  // halfway through.
  const std::vector<Entry> entries = Entries();
  if (function == 1) {
    Columns(answer, {"plugin_id", "functions", "description"});
    for (const Entry& e : entries) {
      std::vector<FunctionInfo> functions;
      std::string why;
      const bool listed = FunctionsOf(e, &functions, &why);
      answer->AddStr(e.id.c_str());
      // A plug-in that cannot list its functions keeps its row, with -1 as the count and the
      // reason in parentheses after the description. 0 would mean that it has none.
      answer->AddInt(listed ? static_cast<int32_t>(functions.size()) : -1);
      answer->AddStr((listed ? e.description : e.description + " (" + why + ")").c_str());
    }
    return 0;
  }
  if (function == 2) {
    const char* only = request->GetStr("plugin");
    // A missing field and an empty one both ask for all plug-ins.
    const std::string wanted = only != nullptr ? only : "";
    std::vector<FunctionInfo> functions;
    std::string why;
    // Settled before the columns are declared, because Fail has to declare its own. The functions
    // read here are used in the loop below, so the wanted plug-in is asked once.
    if (!wanted.empty()) {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == wanted; });
      if (it == entries.end()) {
        std::string ids;
        for (const Entry& e : entries) ids += (ids.empty() ? "" : ", ") + e.id;
        return Fail(answer, "the host carries no plug-in " + wanted + " (it carries " + ids + ")");
      }
      if (!FunctionsOf(*it, &functions, &why)) return Fail(answer, wanted + ": " + why);
    }
    Columns(answer, {"plugin_id", "function_id", "function_name", "description"});
    for (const Entry& e : entries) {
      if (!wanted.empty() && e.id != wanted) continue;
      // Without a wanted id, functions is filled anew for each entry, and one plug-in that fails
      // does not spoil the list of the others.
      if (wanted.empty() && !FunctionsOf(e, &functions, &why)) continue;  // ListPlugins tells why
      for (const FunctionInfo& f : functions) {
        answer->AddStr(e.id.c_str());
        answer->AddInt(f.number);
        answer->AddStr(f.name.c_str());
        answer->AddStr(f.description.c_str());
      }
    }
    return 0;
  }
  return Fail(answer, "host has no function " + std::to_string(function) + " (it offers functions 0, 1 and 2)");
}

}  // namespace plexa_host
