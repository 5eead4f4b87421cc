/*
 * Carries examples between Python and the library: files and file objects into numpy CSR arrays,
 * CSR arrays into sets and matrix rows, and sets out to files or file objects. Arguments are
 * checked and converted with the GIL held, the library then works on plain C++ data with the GIL
 * released, and results or exceptions are handed over once it is back. Results share the library's
 * memory through reference-counted owners, while matrix rows point into numpy arrays that must be
 * kept beside them. An exception kept from a Python callback or signal handler is raised before
 * the library's own result is unwrapped.
 */
#include "csr_binding.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "call_guard.h"
#include "error_translation.h"
#include "memory_file.h"

namespace py = pybind11;

namespace tallow_python {
namespace {

// A numpy array over memory that `owner` keeps alive (no copy).
template <typename T>
py::array_t<T> view(std::shared_ptr<T[]> owner, std::size_t n) {
  // The capsule owns a heap copy of the shared pointer and numpy holds the capsule as the array's
  // base, so the memory lives until the last array or slice over it is gone.
  auto *keep = new std::shared_ptr<T[]>(std::move(owner));
  py::capsule base(keep, [](void *p) { delete static_cast<std::shared_ptr<T[]> *>(p); });
  // Without a base, pybind11 would copy the data into a new array; passing one is what makes this
  // a view.
  return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                        keep->get(), base);
}

// An argument that already has this type and layout is used in place; anything else is converted
// into a new array. forcecast lets lossy casts through, so 3.7 becomes 3 in an int32 array.
template <typename T>
using In = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Returned, not thrown, because it is used where the GIL is released and no Python exception may
// be made; unwrap turns it into one later.
tallow::Error invalid(const char *what) {
  tallow::Error e;
  e.kind = tallow::ErrorKind::invalid_argument;
  e.message = what;
  return e;
}

// A string other than "auto" and "yes" counts as no; nothing is refused here.
tallow::ZeroBased zero_based_of(const std::string &s) {
  if (s == "auto") return tallow::ZeroBased::automatic;
  if (s == "yes") return tallow::ZeroBased::yes;
  return tallow::ZeroBased::no;
}

// The sign is checked before the cast to unsigned, where -1 would turn into 2^64 - 1. A negative
// length is passed on as it is, since it means reading to the end.
tallow::Options read_options(const std::string &zero_based, int64_t offset, int64_t length) {
  if (offset < 0) throw py::value_error("offset must be 0 or more");
  tallow::Options options;
  options.zero_based = zero_based_of(zero_based);
  options.range.offset = static_cast<uint64_t>(offset);
  options.range.length = length;
  return options;
}

// Each view copies a shared pointer, so the arrays outlive c. With 2 rows and 3 pairs, indptr has
// 3 entries, indices and data 3, and labels, qids and costs 2 each.
py::dict csr_dict(tallow::CsrExamples c) {
  py::dict out;
  out["indptr"] = view(c.indptr, c.rows + 1);
  out["indices"] = view(c.indices, c.nonzeros);
  out["data"] = view(c.data, c.nonzeros);
  out["labels"] = view(c.labels, c.rows);
  out["qids"] = view(c.qids, c.rows);
  out["costs"] = view(c.costs, c.rows);
  out["highest_feature"] = c.highest_feature;
  out["zero_based"] = c.zero_based;
  out["sorted"] = c.sorted;
  return out;
}

// Bad options or a bad path raise here, before the GIL is released and the file is touched.
py::dict read_csr(const std::string &path, const std::string &zero_based, int64_t offset,
                  int64_t length) {
  const tallow::Options options = read_options(zero_based, offset, length);
  path_argument(path);
  SignalsHandled signals;
  // The release lasts exactly as long as the lambda: the GIL is back when r is ready, so the lines
  // below may raise Python exceptions.
  tallow::Result<tallow::CsrExamples> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_examples_csr(path, options);
  }();
  // Comes before unwrap, because a stopped call has a Python exception already pending, and that
  // one must reach the caller.
  signals.raise_if_stopped();
  return csr_dict(unwrap(std::move(r)));
}

// A Python file object's read, as the library's readers read a pipe: a
// piece of kReadPiece bytes at a time, with the GIL taken for the call only.
// An exception of the call (or bytes that are no bytes) ends the read, and
// is raised again once the library has let go.
class FileObjectReader : public tallow::ByteReader {
 public:
  static constexpr std::size_t kReadPiece = std::size_t(8) << 20;

  explicit FileObjectReader(py::object read) : read_(std::move(read)) {}
  // May run on a thread without the GIL, so it takes it. The members would be destroyed only after
  // the body, when gil has let go again; emptying them here drops their references in time.
  ~FileObjectReader() override {
    py::gil_scoped_acquire gil;
    piece_ = py::object();
    read_ = py::object();
  }

  // Gives out what is left of the current piece, at most n bytes, and does not join two pieces: a
  // 10-byte piece read with n = 4 gives 4, 4 and 2. A return of 0 with err untouched is the end of
  // the data.
  std::size_t read(char *dst, std::size_t n, int &err) override {
    // Once an empty piece has been seen, ended_ keeps Python from being called again, and the copy
    // below gives 0 bytes.
    if (left_ == 0 && !ended_ && !next_piece()) {
      // EIO only makes the library give up; the real cause waits in thrown_ for raise_if_failed().
      err = EIO;
      return 0;
    }
    const std::size_t k = std::min(n, left_);
    std::memcpy(dst, data_, k);
    data_ += k;
    left_ -= k;
    return k;
  }

  // With the GIL held.
  void raise_if_failed() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  bool next_piece() {
    // Taken outside the try, so that the catch block, which handles Python exceptions, still runs
    // with the GIL held.
    py::gil_scoped_acquire gil;
    try {
      // The callable may give fewer bytes than asked for; a short piece is not the end.
      py::object got = read_(kReadPiece);
      // Tested before the conversion below, which would refuse a str too but with a message that
      // does not tell the user what to change.
      if (PyUnicode_Check(got.ptr())) {
        throw py::type_error(
            "the file object gives str: it is open in text mode, and examples are read from "
            "bytes (open it with 'rb')");
      }
      // A bytearray or memoryview is copied into bytes, so later changes to it cannot reach the
      // parser. None, as a non-blocking file may give, fails here with a TypeError.
      if (!PyBytes_Check(got.ptr())) {
        got = py::reinterpret_steal<py::object>(PyBytes_FromObject(got.ptr()));
        if (!got) throw py::error_already_set();
      }
      // Keeps the bytes alive after got is gone. The piece it replaces is used up by now, as
      // read() asks for the next one only when left_ is 0.
      piece_ = got;
      data_ = PyBytes_AS_STRING(got.ptr());
      left_ = static_cast<std::size_t>(PyBytes_GET_SIZE(got.ptr()));
      ended_ = left_ == 0;
      return true;
    } catch (...) {
      // The exception must not pass through the library's frames, so it is stored and the failure
      // reported as false.
      thrown_ = std::current_exception();
      return false;
    }
  }

  // Python objects: changed or released only with the GIL held.
  py::object read_;
  py::object piece_;  // the bytes data_ points into
  const char *data_ = nullptr;
  // Bytes of the piece not yet given out, starting at data_.
  std::size_t left_ = 0;
  bool ended_ = false;
  // Null unless a call failed.
  std::exception_ptr thrown_;
};

// The reader is made outside the lambda, so it outlives the library's use of it and can be asked
// for its exception afterwards.
py::dict read_csr_file_object(py::object read, const std::string &name,
                              const std::string &zero_based, int64_t offset, int64_t length) {
  const tallow::Options options = read_options(zero_based, offset, length);
  FileObjectReader reader(std::move(read));
  SignalsHandled signals;
  tallow::Result<tallow::CsrExamples> r = [&] {
    py::gil_scoped_release release;
    return tallow::read_examples_csr(reader, name, options);
  }();
  // Asked first: if the callable raised, the library's result holds no more than the EIO that
  // read() reported.
  reader.raise_if_failed();
  signals.raise_if_stopped();
  return csr_dict(unwrap(std::move(r)));
}

tallow::Form form_of(bool binary) { return binary ? tallow::Form::binary : tallow::Form::text; }

// The set is borrowed from its Python object, which the call's arguments keep alive while the GIL
// is released.
void write_examples(const std::string &path, const tallow::ExampleSet &set, bool binary,
                    bool zero_based, const std::string &comment_lines) {
  path_argument(path);
  SignalsHandled signals;
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::write_examples(path, set, form_of(binary), zero_based, comment_lines);
  }();
  signals.raise_if_stopped();
  unwrap(std::move(s));
}

// Bytes handed to a file object's write a piece at a time.
constexpr std::size_t kWritePiece = std::size_t(8) << 20;

// The file is written whole into a memory file first, so that a set the
// writer refuses leaves the file object untouched; then handed to write in
// pieces, each written on until write has taken all of it.
void write_examples_file_object(py::object write, const std::string &name,
                                const tallow::ExampleSet &set, bool binary, bool zero_based,
                                const std::string &comment_lines) {
  MemoryFile file;
  // Checked before the library is given the path, which would lead nowhere without the descriptor.
  if (file.fd < 0) unwrap(tallow::Status(memory_file_failure("cannot make a memory file")));
  SignalsHandled signals;
  tallow::Status s = [&] {
    py::gil_scoped_release release;
    return tallow::write_examples(file.path(), set, form_of(binary), zero_based, comment_lines);
  }();
  signals.raise_if_stopped();
  // Handled apart from unwrap so that the error names the caller's file.
  if (!s) {
    tallow::Error e = std::move(s).error();
    e.file = name;  // not the memory file's
    unwrap(tallow::Status(std::move(e)));
  }
  // Seeking to the end gives the size. The moved file position does no harm, as pread below takes
  // its own offsets.
  const off_t size = lseek(file.fd, 0, SEEK_END);
  if (size < 0) unwrap(tallow::Status(memory_file_failure("cannot measure the memory file")));
  // A file of 20 MiB goes out as pieces of 8, 8 and 4 MiB; an empty one leads to no call of write.
  for (off_t at = 0; at < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(kWritePiece), size - at));
    // Made with n uninitialised bytes and filled before Python code sees it. Each piece is a new
    // object, because write may keep a reference to the last one and bytes must not change.
    py::bytes piece(nullptr, n);
    char *to = PyBytes_AS_STRING(piece.ptr());
    for (std::size_t done = 0; done < n;) {
      // pread may return less than asked, so the loop goes on from done until the piece is full.
      const ssize_t got = pread(file.fd, to + done, n - done, at + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      // 0 means the file ended before its measured size; going on would loop forever.
      if (got <= 0) unwrap(tallow::Status(memory_file_failure("cannot read the memory file")));
      done += static_cast<std::size_t>(got);
    }
    // Slices of a memoryview share the bytes, so offering the rest again after a partial write
    // copies nothing.
    py::memoryview view(piece);
    for (std::size_t done = 0; done < n;) {
      // A raw writer may take only part: if it takes 4 of 10 bytes, the next call is given bytes 4
      // to 9.
      py::object took =
          write(view[py::slice(static_cast<py::ssize_t>(done), static_cast<py::ssize_t>(n), 1)]);
      // None (a buffered writer's, or one that says nothing): all of it.
      const std::size_t k = took.is_none() ? n - done : took.cast<std::size_t>();
      // Taking 0 bytes would repeat the same call without end.
      if (k == 0) throw py::value_error("the file object's write took none of the bytes");
      done += k;
    }
    at += static_cast<off_t>(n);
  }
}

// a as a contiguous array of one of the two types, itself where it is one.
template <typename Narrow, typename Wide>
py::array one_of(py::object a, bool &wide) {
  // Layout only, without forcecast: the tests below ask what the array already is and convert
  // nothing.
  const int contiguous = py::array::c_style;
  if (py::isinstance<py::array_t<Narrow, contiguous>>(a)) {
    wide = false;
    return a;
  }
  // Holds for both returns below, since an array of any other type is converted to Wide: int16
  // indices become int64.
  wide = true;
  if (py::isinstance<py::array_t<Wide, contiguous>>(a)) return a;
  return py::array_t<Wide, py::array::c_style | py::array::forcecast>(a);
}

// The arrays are stored in m beside the rows that point into them, so returning m moves references
// and leaves the numbers where they are.
MatrixRows matrix_rows(py::object indptr, py::object indices, py::object data, int64_t columns,
                       bool for_training) {
  MatrixRows m;
  // Runs with the GIL held because it may convert arrays; the view it gives is plain pointers and
  // sizes, usable without it.
  const tallow::CsrMatrixView view = matrix_view(indptr, indices, data, columns, m.arrays);
  tallow::Result<tallow::CsrRows> r = [&] {
    py::gil_scoped_release release;
    return tallow::CsrRows::of(view, for_training);
  }();
  m.rows = unwrap(std::move(r));
  return m;
}

}  // namespace

// The view borrows its pointers from the arrays put in keep and is valid only while keep holds
// them. The _64 flags record which of the two types each array has. Shapes are checked here; the
// offsets and columns themselves are not read.
tallow::CsrMatrixView matrix_view(py::object indptr, py::object indices, py::object data,
                                  int64_t columns, MatrixArrays &keep) {
  tallow::CsrMatrixView view;
  keep.indptr = one_of<int32_t, int64_t>(indptr, view.indptr_64);
  keep.indices = one_of<int32_t, int64_t>(indices, view.indices_64);
  keep.data = one_of<float, double>(data, view.data_64);
  // One dimension is required first, so that size() is the length. indptr needs at least one
  // entry, as the row count is its length less one: [0, 2, 3] describes 2 rows, and an empty array
  // would give -1.
  if (keep.indptr.ndim() != 1 || keep.indices.ndim() != 1 || keep.data.ndim() != 1 ||
      keep.indptr.size() < 1 || keep.indices.size() != keep.data.size() || columns < 0) {
    throw py::value_error("CSR arrays of mismatched lengths");
  }
  view.rows = static_cast<std::size_t>(keep.indptr.size() - 1);
  view.columns = static_cast<std::size_t>(columns);
  view.nonzeros = static_cast<std::size_t>(keep.indices.size());
  view.indptr = keep.indptr.data();
  view.indices = keep.indices.data();
  view.data = keep.data.data();
  return view;
}

// Checks the arrays fully while copying them into pairs, because the offsets are used as indexes
// into raw memory.
tallow::ExampleSet set_from_csr(py::object indptr_o, py::object indices_o, py::object data_o,
                                py::object labels_o, py::object qids_o, py::object costs_o) {
  // These locals keep converted arrays alive for as long as the raw pointers below are used.
  In<int64_t> indptr = indptr_o;
  In<int32_t> indices = indices_o;
  In<double> data = data_o;
  In<double> labels = labels_o;
  In<int32_t> qids = qids_o;
  In<double> costs = costs_o;
  const std::size_t rows = static_cast<std::size_t>(labels.size());
  // Settled before any element is read: the loops rely on rows + 1 offsets and on one label, qid
  // and cost per row.
  if (static_cast<std::size_t>(indptr.size()) != rows + 1 || qids.size() != labels.size() ||
      costs.size() != labels.size() || indices.size() != data.size()) {
    throw py::value_error("CSR arrays of mismatched lengths");
  }
  const int64_t *ip = indptr.data();
  const int32_t *ix = indices.data();
  const double *dv = data.data();
  const double *lab = labels.data();
  const int32_t *qd = qids.data();
  const double *cs = costs.data();
  // Signed, to compare directly with the signed offsets.
  const int64_t nnz = static_cast<int64_t>(indices.size());
  // The return type is spelled out because some returns give an Error and the last a Result.
  tallow::Result<tallow::ExampleSet> r = [&]() -> tallow::Result<tallow::ExampleSet> {
    py::gil_scoped_release release;
    // With no rows, ip has one entry, which must be 0 and equal nnz, so stray entries are refused.
    if (ip[0] != 0 || ip[rows] != nnz) {
      return invalid("indptr does not span the data");
    }
    // Sized once and not resized afterwards, since the examples' spans point into it.
    std::vector<FeaturePair> pairs(static_cast<std::size_t>(nnz));
    std::vector<tallow::Example> examples(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const int64_t b = ip[i], e = ip[i + 1];
      // Together with ip[0] == 0 this keeps every row inside the data, as each checked end is the
      // next row's start. With 4 entries, offsets 0, 9, 4 are refused at 9, before anything is
      // read.
      if (e < b || e > nnz) {
        return invalid("indptr is not increasing");
      }
      for (int64_t k = b; k < e; ++k) {
        // k > b keeps a row's first column from being compared with the row before. INT32_MAX is
        // refused because adding 1 would overflow. Columns 0, 2, 2 fail at the second 2.
        if (ix[k] < 0 || ix[k] >= INT32_MAX || (k > b && ix[k] <= ix[k - 1])) {
          return invalid("column indices must be non-negative and increase in each row");
        }
        // Column 0 becomes feature 1.
        pairs[static_cast<std::size_t>(k)] = {ix[k] + 1, static_cast<float>(dv[k])};
      }
      // A row whose offsets are equal gets an empty span.
      examples[i] = tallow::Example{
          lab[i], qd[i], cs[i],
          std::span<const FeaturePair>(pairs.data() + b, static_cast<std::size_t>(e - b))};
    }
    // Must be called inside the lambda, while pairs and examples still exist.
    return tallow::ExampleSet::from_examples(examples);
  }();
  return unwrap(std::move(r));
}

// The classes are registered before the functions that take them, so that pybind11 can show their
// Python names in the generated signatures.
void bind_examples(py::module_ &m) {
  py::class_<tallow::ExampleSet>(m, "ExampleSet", R"doc(
An example set in the library's own form (pairs of feature and float32 value).
)doc")
      .def_static("from_csr", &set_from_csr, py::arg("indptr"), py::arg("indices"), py::arg("data"),
                  py::arg("labels"), py::arg("qids"), py::arg("costs"), R"doc(
A set built from CSR arrays, the values rounded to float32 as a file stores them.

Parameters
----------
indptr : numpy.ndarray
    int64, rows + 1 offsets from 0 to the number of entries.
indices : numpy.ndarray
    int32 columns, strictly increasing within each row (feature = column + 1).
data : numpy.ndarray
    float64 values.
labels : numpy.ndarray
    float64, one per row.
qids : numpy.ndarray
    int32 query ids, one per row.
costs : numpy.ndarray
    float64 costs, one per row.

Returns
-------
ExampleSet
    The set; the arrays are read, never written.
)doc")
      .def("__len__", &tallow::ExampleSet::size)
      .def_property_readonly("highest_feature", &tallow::ExampleSet::highest_feature,
                             "int: The highest feature number (0 when no example has a pair).")
      .def_property_readonly("nonzeros", &tallow::ExampleSet::nonzeros,
                             "int: The number of pairs of all examples.");
  // Python sees MatrixRows, which holds the arrays as well as the rows, so the arrays live as long
  // as the object.
  py::class_<MatrixRows>(m, "CsrRows", R"doc(
The rows of a CSR matrix as the library reads them: where they lie, the
arrays kept alive and never written.
)doc")
      .def(py::init(&matrix_rows), py::arg("indptr"), py::arg("indices"), py::arg("data"),
           py::arg("columns"), py::arg("for_training") = false, R"doc(
Looks at a CSR matrix's arrays once, on all cores without the GIL.

Parameters
----------
indptr, indices : numpy.ndarray
    int32 or int64 (others are converted once).
data : numpy.ndarray
    float32 or float64 values, rounded to float32 as a file stores them.
columns : int
    The matrix's columns; column c is feature c + 1.
for_training : bool, default False
    Also make each row's norm, for train_rows.
)doc")
      .def("__len__", [](const MatrixRows &m) { return m.rows.size(); })
      .def_property_readonly(
          "canonical", [](const MatrixRows &m) { return m.rows.canonical(); },
          "bool: Whether the columns strictly increase in every row.")
      .def_property_readonly(
          "finite", [](const MatrixRows &m) { return m.rows.finite(); },
          "bool: Whether every value is finite (as stored, before rounding).")
      .def_property_readonly(
          "highest_feature", [](const MatrixRows &m) { return m.rows.highest_feature(); },
          "int: The highest feature number (0 when no row has an entry).");
  // The defaults, offset 0 and length -1, read the whole file.
  m.def("read_csr", &read_csr, py::arg("path"), py::arg("zero_based") = "no", py::arg("offset") = 0,
        py::arg("length") = -1, R"doc(
Reads an example file into CSR arrays, on all cores without the GIL.

Parameters
----------
path : str
    The file (text or binary form, gzip'd or not).
zero_based : {"no", "yes", "auto"}
    Whether feature numbers start at 0 ("auto" is "yes" for a byte range).
offset : int, default 0
    With length, the byte range of a text file to read: the lines whose
    preceding line end lies in [offset, offset + length), the first line
    belonging to the range from 0.
length : int, default -1
    0 or less: on to the end of the file.

Returns
-------
dict
    indptr, indices, data, labels, qids, costs (numpy arrays),
    highest_feature, zero_based and sorted.
)doc");
  // read is taken as any object; one that cannot be called fails at the first piece, and the
  // TypeError comes out through raise_if_failed().
  m.def("read_csr_file_object", &read_csr_file_object, py::arg("read"), py::arg("name"),
        py::arg("zero_based") = "no", py::arg("offset") = 0, py::arg("length") = -1, R"doc(
Reads an example file from a file object into CSR arrays, as read_csr reads a path.

Parameters
----------
read : callable
    The file object's read: read(n) gives up to n bytes, b"" at the end; it
    is called with the GIL held, 8 MiB at a time, while the lines are parsed
    on all cores without it.
name : str
    The file's name in errors ("" for none).
zero_based : {"no", "yes", "auto"}
    As for read_csr.
offset : int, default 0
    As for read_csr, counted from where the file object stands.
length : int, default -1
    As for read_csr.

Returns
-------
dict
    As read_csr gives it.
)doc");
  // comment_lines is bytes in Python, and pybind11 passes them into the std::string unchanged.
  m.def("write_examples", &write_examples, py::arg("path"), py::arg("set"),
        py::arg("binary") = false, py::arg("zero_based") = false,
        py::arg("comment_lines") = py::bytes(), R"doc(
Writes an example set as an example file.

Parameters
----------
path : str
    The file to write.
set : ExampleSet
    The examples.
binary : bool, default False
    The binary form instead of the text form.
zero_based : bool, default False
    Text feature numbers one lower (column numbers).
comment_lines : bytes, default b""
    Text form only: lines that each begin with "#" and end with a line end,
    written at the top.
)doc");
  // A write that cannot be called is noticed only when the first piece is handed over, after the
  // whole file has been made.
  m.def("write_examples_file_object", &write_examples_file_object, py::arg("write"),
        py::arg("name"), py::arg("set"), py::arg("binary") = false, py::arg("zero_based") = false,
        py::arg("comment_lines") = py::bytes(), R"doc(
Writes an example set through a file object's write, as write_examples writes a file.

Parameters
----------
write : callable
    The file object's write; it is given the file's bytes in pieces of
    8 MiB, once the whole file is made (a set that is refused leaves it
    untouched).
name : str
    The file's name in errors ("" for none).
set : ExampleSet
    The examples.
binary : bool, default False
    The binary form instead of the text form.
zero_based : bool, default False
    Text feature numbers one lower (column numbers).
comment_lines : bytes, default b""
    As for write_examples.
)doc");
}

}  // namespace tallow_python
