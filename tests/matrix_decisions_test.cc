// The decision values of a caller's CSR matrix must be, bit for bit, what
// the model gives each row as an example's list (tallow_apply's path),
// whatever the arrays' types, the rows' lengths and the threads; rows that
// are out of order or hold values that are not finite are decided as their
// lists are, and a column outside the matrix names the first row with one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tallow.hpp"
#include "test_support.h"

namespace {

using tallow_test::bits;
using tallow_test::TempDir;
using tallow_test::write_file;

using tallow_test::Lcg;

// Values of many magnitudes and both signs, -0 among them, so that the
// sums round and the order of their terms shows.
float varied_value(Lcg &rng) {
  const uint32_t k = rng.next() % 16;
  if (k == 0) return -0.0f;
  const float mantissa = static_cast<float>(rng.next() % 100000) / 7.0f + 1.0f;
  const float scaled = mantissa * std::ldexp(1.0f, static_cast<int>(rng.next() % 40) - 20);
  return rng.next() % 2 ? -scaled : scaled;
}

// A linear model of one support vector (the trainer's kind) with weights
// for features 1 to `highest`, some of them 0 and every seventh left out
// (its text file names no weight of 0), read from its text file.
tallow::ModelFile weighted_model(const TempDir &dir, int32_t highest, Lcg &rng) {
  std::string text =
      "Orvalinde Version V5.00\n0\n1\n1\n0\n0\nempty#\n" + std::to_string(highest) + "\n10\n2\n";
  char number[64];
  std::snprintf(number, sizeof number, "%.9g\n%.9g", 0.0078125, 0.6180339887);
  text += number;
  for (int32_t f = 1; f <= highest; ++f) {
    if (f % 7 == 0) continue;
    std::snprintf(number, sizeof number, " %d:%.9g", f, f % 11 == 0 ? 0.0f : varied_value(rng));
    text += number;
  }
  text += "\n";
  const std::string path = dir.file("rule.mod");
  write_file(path, text);
  tallow::Result<tallow::ModelFile> model = tallow::read_model(path);
  EXPECT_TRUE(model) << model.error().message;
  return std::move(*model);
}

// Rows as a list of (column, value) each, and as the CSR arrays of chosen types.
struct Rows {
  std::vector<std::vector<std::pair<int64_t, double>>> entries;
  int64_t columns = 0;

  template <typename Start, typename Index, typename Value>
  struct Arrays {
    std::vector<Start> indptr{0};
    std::vector<Index> indices;
    std::vector<Value> data;
    tallow::CsrMatrixView view;
  };

  template <typename Start, typename Index, typename Value>
  Arrays<Start, Index, Value> arrays() const {
    Arrays<Start, Index, Value> a;
    for (const auto &row : entries) {
      for (const auto &[c, v] : row) {
        a.indices.push_back(static_cast<Index>(c));
        a.data.push_back(static_cast<Value>(v));
      }
      a.indptr.push_back(static_cast<Start>(a.indices.size()));
    }
    a.view.rows = entries.size();
    a.view.columns = static_cast<std::size_t>(columns);
    a.view.nonzeros = a.indices.size();
    a.view.indptr = a.indptr.data();
    a.view.indices = a.indices.data();
    a.view.data = a.data.data();
    a.view.indptr_64 = sizeof(Start) == 8;
    a.view.indices_64 = sizeof(Index) == 8;
    a.view.data_64 = sizeof(Value) == 8;
    return a;
  }
};

// What the model gives row i as an example's list (values rounded to float).
double by_list(const tallow::DecisionFunction &decide, const Rows &rows, std::size_t i) {
  std::vector<FeaturePair> list;
  for (const auto &[c, v] : rows.entries[i])
    list.push_back({static_cast<int32_t>(c) + 1, static_cast<float>(v)});
  list.push_back({0, 0.0f});
  Document x{};
  x.index = -1;
  x.cost = 1.0;
  x.features = list.data();
  return static_cast<double>(decide(x));
}

// Rows of every length from 0 (short tails, rows side by side, rows longer
// than the products are formed at once), columns past the model's last
// weight among them; a few rows out of order, with a column twice, or with
// a value that is not finite (or not finite as a float), also where the
// model has no weight (a product the folded weights would make NaN where
// the support vector has no term).
Rows mixed_rows(Lcg &rng, std::size_t count, int64_t columns) {
  Rows rows;
  rows.columns = columns;
  const double not_finite[] = {std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::infinity(), 1e300};
  for (double bad : not_finite) {
    // Features 7, 14 and 1029 have no weight; a row of 1100 is taken in two parts.
    for (int64_t at : {1, 6, 8, 13, 1028}) {
      std::vector<std::pair<int64_t, double>> row;
      for (int64_t c = 0; c < (at < 20 ? 20 : 1100); ++c)
        row.push_back({c, c == at ? bad : 0.25 * static_cast<double>(c % 50 + 1)});
      rows.entries.push_back(std::move(row));
    }
  }
  // Out of order at the edge of the eight entries taken at once, and in the
  // entries after the last eight.
  for (std::size_t length : {9, 10, 16, 17, 24}) {
    for (std::size_t fall : {7, 8}) {
      std::vector<std::pair<int64_t, double>> row;
      // Columns of features that have weights (not 0), so that a term the
      // walk of an out-of-order list skips shows.
      for (std::size_t k = 0; k < length; ++k)
        row.push_back({static_cast<int64_t>(k * 3 + 1), -0.5});
      if (fall + 1 < length) std::swap(row[fall], row[fall + 1]);
      rows.entries.push_back(row);
      // A column twice there instead.
      for (std::size_t k = 0; k < length; ++k) row[k] = {static_cast<int64_t>(k * 3 + 1), 0.75};
      if (fall + 1 < length) row[fall + 1].first = row[fall].first;
      rows.entries.push_back(std::move(row));
    }
  }
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 100, 1023, 1024, 1025, 3000};
  for (std::size_t i = 0; rows.entries.size() < count; ++i) {
    const std::size_t want =
        i < 3 * std::size(lengths) ? lengths[i % std::size(lengths)] : rng.next() % 200;
    std::vector<std::pair<int64_t, double>> row;
    int64_t c = rng.next() % 3;
    for (std::size_t k = 0; k < want && c < columns; ++k) {
      // Doubles that are not floats too: the walk must round them first.
      row.push_back({c, static_cast<double>(varied_value(rng)) * (1.0 + 0x1p-40)});
      c += 1 + rng.next() % (want > 500 ? 2 : 40);
    }
    // Out of order across the edge of the products formed at once.
    if (row.size() > 1030 && i % 2) std::swap(row[1023], row[1024]);
    if (row.size() > 9) {
      switch (i % 61) {
        case 5:
          std::swap(row[7], row[8]);
          break;  // across eight entries' edge
        case 11:
          row[6].first = row[5].first;
          break;
        case 17:
          row[9].second = std::numeric_limits<double>::quiet_NaN();
          break;
        case 23:
          row[2].second = -std::numeric_limits<double>::infinity();
          break;
        case 29:
          row[7].second = 1e300;
          break;  // finite, but not as a float
        default:
          break;
      }
    }
    rows.entries.push_back(std::move(row));
  }
  return rows;
}

template <typename Start, typename Index, typename Value>
void expect_every_row_as_its_list(const tallow::ModelFile &model, const Rows &rows,
                                  unsigned threads, const char *what) {
  SCOPED_TRACE(what);
  const tallow::Result<tallow::DecisionFunction> decide = tallow::DecisionFunction::of(model);
  ASSERT_TRUE(decide);
  const auto a = rows.arrays<Start, Index, Value>();
  std::vector<double> values(rows.entries.size(), -1.0);
  tallow::Options options;
  options.threads = threads;
  const tallow::Result<tallow::MatrixEntries> seen =
      tallow::decision_values(model, a.view, values.data(), options);
  ASSERT_TRUE(seen) << seen.error().message;
  bool finite = true, canonical = true;
  for (std::size_t i = 0; i < rows.entries.size(); ++i) {
    int64_t previous = -1;
    for (const auto &[c, v] : rows.entries[i]) {
      canonical &= c > previous;
      previous = c;
      finite &= std::isfinite(static_cast<Value>(v));
    }
    ASSERT_EQ(bits(values[i]), bits(by_list(*decide, rows, i)))
        << "row " << i << " of " << rows.entries[i].size() << " entries";
  }
  EXPECT_EQ(seen->finite, finite);
  EXPECT_EQ(seen->canonical, canonical);
}

TEST(MatrixDecisions, EveryRowAsItsListForEveryArrayType) {
  TempDir dir;
  Lcg rng{7};
  const tallow::ModelFile model = weighted_model(dir, 2500, rng);
  // More rows than one worker takes, so that several threads share them.
  const Rows rows = mixed_rows(rng, 5000, 3500);
  expect_every_row_as_its_list<int32_t, int32_t, double>(model, rows, 4, "int32, double");
  expect_every_row_as_its_list<int32_t, int32_t, float>(model, rows, 4, "int32, float");
  expect_every_row_as_its_list<int64_t, int64_t, double>(model, rows, 4, "int64, double");
  expect_every_row_as_its_list<int64_t, int32_t, float>(model, rows, 3, "int64 indptr, float");
  expect_every_row_as_its_list<int32_t, int32_t, double>(model, rows, 1, "one thread");
}

TEST(MatrixDecisions, AColumnOutsideNamesTheFirstRowWithOne) {
  TempDir dir;
  Lcg rng{11};
  const tallow::ModelFile model = weighted_model(dir, 300, rng);
  struct Case {
    const char *name;
    std::vector<std::size_t> bad_rows;  // rows given a column past the last
    int64_t column;
    std::size_t named;
  };
  const Case cases[] = {
      {"first of four side by side", {8}, 400, 8},
      {"last of four side by side", {11}, 400, 11},
      {"in a row longer than one slot", {2001}, 400, 2001},
      {"negative", {3}, -1, 3},
      {"two workers' rows: the first is named", {4500, 1300}, 1000, 1300},
      {"in the last rows, after every group of four", {4999}, 400, 4999},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rows rows;
    rows.columns = 400;
    for (std::size_t i = 0; i < 5000; ++i) {
      std::vector<std::pair<int64_t, double>> row;
      const int64_t length = i == 2001 ? 2500 : 30;
      for (int64_t k = 0; k < length; ++k) row.push_back({k * 399 / length, 0.5});
      rows.entries.push_back(std::move(row));
    }
    for (std::size_t bad : c.bad_rows) rows.entries[bad][20].first = c.column;
    const auto a = rows.arrays<int32_t, int32_t, double>();
    std::vector<double> values(rows.entries.size());
    tallow::Options options;
    options.threads = 4;
    const tallow::Result<tallow::MatrixEntries> seen =
        tallow::decision_values(model, a.view, values.data(), options);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().kind, tallow::ErrorKind::invalid_argument);
    EXPECT_EQ(seen.error().message,
              "row " + std::to_string(c.named) + " has a column index outside 0 to 399");
  }
}

TEST(MatrixDecisions, IndptrThatFallsIsRefusedBeforeAnEntryIsRead) {
  TempDir dir;
  Lcg rng{13};
  const tallow::ModelFile model = weighted_model(dir, 300, rng);
  Rows rows;
  rows.columns = 400;
  for (std::size_t i = 0; i < 5000; ++i) {
    std::vector<std::pair<int64_t, double>> row;
    for (int64_t k = 0; k < 30; ++k) row.push_back({k * 13, 0.5});
    rows.entries.push_back(std::move(row));
  }
  // Four workers of 1250 rows each.
  struct Case {
    const char *name;
    std::size_t from, to;  // indptr[from, to] raised
    int64_t by;
  };
  const Case cases[] = {
      {"a row start below the one before", 3000, 3000, -31},
      {"one row's start past the next", 10, 10, 31},
      // Every start that the second worker's rows take lies past the data,
      // rising into it and falling after it only in other workers' parts.
      {"a worker's whole part past the data", 1250, 2500, int64_t(1) << 28},
      {"a worker's whole part below 0", 1250, 2500, -(int64_t(1) << 28)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto a = rows.arrays<int64_t, int32_t, double>();
    for (std::size_t i = c.from; i <= c.to; ++i) a.indptr[i] += c.by;
    std::vector<double> values(rows.entries.size());
    tallow::Options options;
    options.threads = 4;
    const tallow::Result<tallow::MatrixEntries> seen =
        tallow::decision_values(model, a.view, values.data(), options);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message, "indptr is not increasing");
  }
}

}  // namespace
