#include "text_diff.h"

#include <algorithm>
#include <unordered_map>

namespace skimrook {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Each distinct line as a small number, so that the diff compares numbers.
struct LineIds {
  std::vector<int> before;
  std::vector<int> after;
};

LineIds number_lines(const std::vector<std::string_view>& before, const std::vector<std::string_view>& after) {
  std::unordered_map<std::string_view, int> ids;
  LineIds out;
  const auto id_of = [&ids](std::string_view line) {
    return ids.try_emplace(line, static_cast<int>(ids.size())).first->second;
  };
  out.before.reserve(before.size());
  out.after.reserve(after.size());
  for (const std::string_view line : before) out.before.push_back(id_of(line));
  for (const std::string_view line : after) out.after.push_back(id_of(line));
  return out;
}

// Which lines of each side are kept (true) by a shortest edit script; false when it needs more
// than `max_edits` edits. Myers' greedy algorithm, keeping each round's furthest points (2d + 1 of
// them in round d) to trace the script back: memory grows with the square of the edits, hence
// the bound.
bool myers_keep(const std::vector<int>& a, const std::vector<int>& b, std::size_t max_edits, std::vector<bool>& keep_a,
                std::vector<bool>& keep_b) {
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long max_d = std::min<long>(n + m, static_cast<long>(max_edits));
  const long offset = max_d + 1;
  std::vector<long> v(static_cast<std::size_t>(2 * max_d + 3), 0);
  const auto at = [&v, offset](long k) -> long& { return v[static_cast<std::size_t>(offset + k)]; };
  std::vector<std::vector<long>> trace;  // trace[d][k + d]: the furthest x on diagonal k before round d
  long found = -1;
  for (long d = 0; d <= max_d && found < 0; ++d) {
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;

  keep_a.assign(a.size(), false);
  keep_b.assign(b.size(), false);
  const auto keep_diagonal = [&](long& x, long& y, long to_x, long to_y) {
    while (x > to_x && y > to_y) {
      --x;
      --y;
      keep_a[static_cast<std::size_t>(x)] = true;
      keep_b[static_cast<std::size_t>(y)] = true;
    }
  };
  long x = n;
  long y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& before = trace[static_cast<std::size_t>(d)];
    const auto prev = [&before, d](long k) { return before[static_cast<std::size_t>(k + d)]; };
    const long k = x - y;
    const long prev_k = (k == -d || (k != d && prev(k - 1) < prev(k + 1))) ? k + 1 : k - 1;
    const long prev_x = prev(prev_k);
    const long prev_y = prev_x - prev_k;
    // The snake after the edit, then the edit itself.
    keep_diagonal(x, y, prev_k == k + 1 ? prev_x : prev_x + 1, prev_k == k + 1 ? prev_y + 1 : prev_y);
    x = prev_x;
    y = prev_y;
  }
  keep_diagonal(x, y, 0, 0);
  return true;
}

// The bounded fallback: a line is kept as often as it appears on both sides.
void keep_by_count(const std::vector<int>& a, const std::vector<int>& b, std::vector<bool>& keep_a,
                   std::vector<bool>& keep_b) {
  std::unordered_map<int, long> in_a;
  std::unordered_map<int, long> in_b;
  for (const int id : a) ++in_a[id];
  for (const int id : b) ++in_b[id];
  std::unordered_map<int, long> left_a;
  std::unordered_map<int, long> left_b;
  for (const auto& [id, count] : in_a) left_a[id] = std::min(count, in_b.contains(id) ? in_b[id] : 0);
  for (const auto& [id, count] : in_b) left_b[id] = std::min(count, in_a.contains(id) ? in_a[id] : 0);
  keep_a.assign(a.size(), false);
  keep_b.assign(b.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (left_a[a[i]] > 0) {
      --left_a[a[i]];
      keep_a[i] = true;
    }
  }
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (left_b[b[i]] > 0) {
      --left_b[b[i]];
      keep_b[i] = true;
    }
  }
}

}  // namespace

TextDiff diff_lines(std::string_view before, std::string_view after, std::size_t max_edits) {
  // Equal texts, the usual case when a site is watched, need not even be split into lines.
  if (before == after) return {};
  const std::vector<std::string_view> lines_a = split_lines(before);
  const std::vector<std::string_view> lines_b = split_lines(after);
  // The common head and tail cost nothing to set aside, and most pages change in one place.
  std::size_t head = 0;
  while (head < lines_a.size() && head < lines_b.size() && lines_a[head] == lines_b[head]) ++head;
  std::size_t tail = 0;
  while (tail < lines_a.size() - head && tail < lines_b.size() - head &&
         lines_a[lines_a.size() - 1 - tail] == lines_b[lines_b.size() - 1 - tail]) {
    ++tail;
  }
  const std::vector<std::string_view> mid_a(lines_a.begin() + static_cast<long>(head),
                                            lines_a.end() - static_cast<long>(tail));
  const std::vector<std::string_view> mid_b(lines_b.begin() + static_cast<long>(head),
                                            lines_b.end() - static_cast<long>(tail));
  const LineIds ids = number_lines(mid_a, mid_b);

  TextDiff diff;
  std::vector<bool> keep_a;
  std::vector<bool> keep_b;
  if (!myers_keep(ids.before, ids.after, max_edits, keep_a, keep_b)) {
    keep_by_count(ids.before, ids.after, keep_a, keep_b);
    diff.exact = false;
  }
  for (std::size_t i = 0; i < mid_a.size(); ++i) {
    if (!keep_a[i]) diff.removed.emplace_back(mid_a[i]);
  }
  for (std::size_t i = 0; i < mid_b.size(); ++i) {
    if (!keep_b[i]) diff.added.emplace_back(mid_b[i]);
  }
  return diff;
}

}  // namespace skimrook
