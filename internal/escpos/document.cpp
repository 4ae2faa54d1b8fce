// The JSON form of line documents, as stored in the print queue.

#include <climits>
#include <string>

#include <nlohmann/json.hpp>

#include "escpos/escpos.h"
#include "jsonutil/json_text.h"

namespace corvanel::escpos {
namespace {

void Key(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void Text(std::string& out, bool& first, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  Key(out, first, key);
  jsonutil::AppendString(out, v);
}

void Bool(std::string& out, bool& first, std::string_view key, bool v) {
  if (!v) return;
  Key(out, first, key);
  out.append("true");
}

void Int(std::string& out, bool& first, std::string_view key, int v) {
  if (v == 0) return;
  Key(out, first, key);
  out.append(std::to_string(v));
}

[[noreturn]] void Bad(std::size_t line, std::string_view key, std::string_view want) {
  throw DocumentError("document: line " + std::to_string(line) + ": \"" + std::string(key) + "\" is not " +
                      std::string(want));
}

void Read(const nlohmann::json& obj, std::size_t line, const char* key, std::string& v) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) Bad(line, key, "a string");
  v = it->get<std::string>();
}

void Read(const nlohmann::json& obj, std::size_t line, const char* key, bool& v) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) Bad(line, key, "a boolean");
  v = it->get<bool>();
}

void Read(const nlohmann::json& obj, std::size_t line, const char* key, int& v) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) Bad(line, key, "an integer in range");
    v = static_cast<int>(it->get<std::uint64_t>());
    return;
  }
  if (!it->is_number_integer()) Bad(line, key, "an integer");
  const std::int64_t n = it->get<std::int64_t>();
  if (n < INT_MIN || n > INT_MAX) Bad(line, key, "an integer in range");
  v = static_cast<int>(n);
}

}  // namespace

std::string MarshalDocument(const Document& doc) {
  std::string out = "{\"lines\":[";
  for (std::size_t i = 0; i < doc.Lines.size(); ++i) {
    const Line& l = doc.Lines[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    Text(out, first, "t", l.Text);
    Text(out, first, "r", l.Right);
    Text(out, first, "a", l.Align);
    Bool(out, first, "b", l.Bold);
    Text(out, first, "s", l.Size);
    Bool(out, first, "i", l.Reverse);
    Int(out, first, "n", l.Indent);
    Text(out, first, "h", l.Rule);
    Int(out, first, "f", l.Feed);
    Text(out, first, "q", l.QR);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

Document ParseDocument(std::string_view json) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    throw DocumentError(std::string("document: ") + e.what());
  }
  Document doc;
  if (v.is_null()) return doc;
  if (!v.is_object()) throw DocumentError("document: not a JSON object");
  const auto lines = v.find("lines");
  if (lines == v.end() || lines->is_null()) return doc;
  if (!lines->is_array()) throw DocumentError("document: \"lines\" is not an array");
  doc.Lines.reserve(lines->size());
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const nlohmann::json& obj = (*lines)[i];
    Line& l = doc.Lines.emplace_back();
    if (obj.is_null()) continue;
    if (!obj.is_object()) throw DocumentError("document: line " + std::to_string(i) + " is not an object");
    Read(obj, i, "t", l.Text);
    Read(obj, i, "r", l.Right);
    Read(obj, i, "a", l.Align);
    Read(obj, i, "b", l.Bold);
    Read(obj, i, "s", l.Size);
    Read(obj, i, "i", l.Reverse);
    Read(obj, i, "n", l.Indent);
    Read(obj, i, "h", l.Rule);
    Read(obj, i, "f", l.Feed);
    Read(obj, i, "q", l.QR);
  }
  return doc;
}

}  // namespace corvanel::escpos
