/*
 * Writes snapshots and points as compact JSON into one growing string, and puts processes in
 * display order. to_json opens an ObjectWriter on the string, and the write overloads do the same
 * for each nested record, so values land in the text in call order with no tree built first. Field
 * names and their order are fixed by those calls, and a reader of the output depends on the names.
 * Absent optional values are written as null rather than left out.
 */
#include "resources/model.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "protocol/json_writer.h"

namespace qel::resources {
namespace {

using protocol::json::Writer;

// Declared ahead of ObjectWriter because its write_array template looks up write where it is
// defined and would not find these overloads further down.
void write(std::string& out, const Process& p);
void write(std::string& out, const Group& g);
void write(std::string& out, const Service& s);
void write(std::string& out, const Point& p);

// Writes `{"a":…,"b":…}` one field at a time, in the order the fields are given.
class ObjectWriter {
 public:
  // The constructor writes the opening brace and the destructor the closing one, so the text is
  // complete only once the writer's scope has ended.
  explicit ObjectWriter(std::string& out) : out_(out), writer_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Each call must be followed by exactly one value. The name is copied without escaping, so it
  // must hold no quotes, backslashes or control characters.
  Writer& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(name);
    out_.append("\":");
    return writer_;
  }
  void number(std::string_view name, std::uint64_t value) { key(name).number(value); }
  void number(std::string_view name, std::int32_t value) {
    key(name);
    if (value < 0) {
      out_.push_back('-');
      // Writer is given the magnitude as an unsigned number after the sign. Widening to 64 bits
      // first lets -2147483648 be negated without overflow.
      writer_.number(static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)));
    } else {
      writer_.number(static_cast<std::uint64_t>(value));
    }
  }
  void number(std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) return number(name, *value);
    key(name).null();
  }
  void real(std::string_view name, double value) {
    key(name);
    // JSON has no form for NaN or infinity, so they become null.
    if (!std::isfinite(value)) return writer_.null();
    char digits[32];
    // to_chars gives the shortest digits that read back as the same double and ignores the locale,
    // so the decimal mark stays a point. 32 characters are enough for any double.
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
  }
  void text(std::string_view name, const std::string& value) { key(name).string(value); }
  void text(std::string_view name, const std::optional<std::string>& value) {
    if (value) return text(name, *value);
    key(name).null();
  }
  void texts(std::string_view name, const std::vector<std::string>& values) {
    key(name);
    out_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      writer_.string(values[i]);
    }
    out_.push_back(']');
  }
  template <class T>
  void records(std::string_view name, const std::vector<T>& values) {
    key(name);
    write_array(out_, values);
  }

  // Static so that to_json can write a bare list with no object around it. An empty vector gives
  // "[]".
  template <class T>
  static void write_array(std::string& out, const std::vector<T>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.push_back(',');
      write(out, values[i]);
    }
    out.push_back(']');
  }

 private:
  std::string& out_;
  Writer writer_;
  bool first_ = true;
};

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  return *value;
}

void write(std::string& out, const Process& p) {
  ObjectWriter o(out);
  o.text("id", p.id);
  // The explicit width picks the overload: a 32-bit unsigned argument converts equally well to the
  // 64-bit and the signed version, and the call would be ambiguous.
  o.number("pid", std::uint64_t{p.pid});
  o.number("ppid", widen(p.ppid));
  o.number("started", p.started);
  o.text("name", p.name);
  o.text("executable", p.executable);
  o.text("cwd", p.cwd);
  o.real("cpu", p.cpu);
  o.number("resident", p.resident);
  o.number("virtual_memory", p.virtual_memory);
  o.number("footprint", p.footprint);
  o.text("group_id", p.group_id);
  o.text("group_name", p.group_name);
  o.text("kind", p.kind);
  o.text("evidence", p.evidence);
  o.text("service", p.service);
  o.texts("ports", p.ports);
  o.number("read_bytes", p.read_bytes);
  o.number("written_bytes", p.written_bytes);
}

void write(std::string& out, const Group& g) {
  ObjectWriter o(out);
  o.text("id", g.id);
  o.text("name", g.name);
  o.text("kind", g.kind);
  o.number("count", g.count);
  o.real("cpu", g.cpu);
  o.number("footprint", g.footprint);
  o.number("measured", g.measured);
  o.number("resident", g.resident);
  o.texts("ports", g.ports);
}

void write(std::string& out, const Service& s) {
  ObjectWriter o(out);
  o.text("label", s.label);
  o.number("pid", widen(s.pid));
  o.number("last_exit", s.last_exit);
}

void write(std::string& out, const Point& p) {
  ObjectWriter o(out);
  o.number("at", p.at);
  o.real("cpu", p.cpu);
  o.number("memory", p.memory);
  o.number("swap", p.swap);
}

}  // namespace

void sort_processes(std::vector<Process>& processes) {
  std::sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) {
    // Known footprints come before unknown ones, larger before smaller, and the pid settles ties.
    // Footprints 100 (pid 4), none (pid 2) and 300 (pid 9) give pids 9, 4, 2.
    if (a.footprint.has_value() != b.footprint.has_value()) return a.footprint.has_value();
    if (a.footprint && *a.footprint != *b.footprint) return *a.footprint > *b.footprint;
    return a.pid < b.pid;
  });
}

std::string to_json(const Snapshot& s) {
  std::string out;
  // A rough estimate that saves regrowing the string; 200 processes and 1,440 points reserve 512 +
  // 80000 + 92160 = 172672 bytes. Longer output still fits, as the string grows.
  out.reserve(512 + s.processes.size() * 400 + s.history.size() * 64);
  {
    // The inner block ends the writer before the return, so the closing brace is in `out` when it
    // is handed back.
    ObjectWriter o(out);
    o.number("schema", std::uint64_t{s.schema});
    o.number("at", s.at);
    o.text("state", s.state);
    o.texts("issues", s.issues);
    o.text("host", s.host);
    o.number("cores", s.cores);
    o.real("cpu", s.cpu);
    o.number("memory_total", s.memory_total);
    o.number("memory_used", s.memory_used);
    o.number("swap_used", s.swap_used);
    o.number("uptime", s.uptime);
    o.number("collector_pid", std::uint64_t{s.collector_pid});
    o.number("duration_ms", s.duration_ms);
    o.number("attribution_at", s.attribution_at);
    o.records("processes", s.processes);
    o.records("groups", s.groups);
    o.records("services", s.services);
    o.records("history", s.history);
  }
  return out;
}

std::string to_json(const std::vector<Point>& points) {
  std::string out;
  ObjectWriter::write_array(out, points);
  return out;
}

}  // namespace qel::resources
