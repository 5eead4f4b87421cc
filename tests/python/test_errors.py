"""Errors become exceptions that carry the file and the line; nothing ends the interpreter."""
import errno

import numpy as np
import pytest

import tallow

FORMAT_ERRORS = [
    # text, physical line, words of the message
    ("+1 1:1\n-1 3:1 2:1\n", 2, "Features must be in increasing order"),
    ("# c\n+1 1:1\n\n+1 2:1\n", 3, "Parsing error"),
    ("+1 1:1\n# c\n-1 2:x\n", 3, "Cannot parse feature/value pair"),
    ("3:1 4:1\n", 1, "Line must start with label or 0"),
    ("+1 1:1\n+1 0:1\n", 2, "Feature numbers must be larger or equal to 1"),
    ("+1 -3:1\n", 1, "Feature numbers must be larger or equal to 1"),
    ("+1 100000000:1\n", 1, "MAXFEATNUM"),
    ("+1 1:1\n+1 qid:5abc\n", 2, "Cannot parse feature/value pair"),
]


@pytest.mark.parametrize("text, line, words", FORMAT_ERRORS)
def test_format_errors_raise_value_error_with_file_and_line(tmp_path, text, line, words):
    path = tmp_path / "bad.dat"
    path.write_text(text)
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path, zero_based=False)
    e = info.value
    assert words in str(e)
    assert e.filename == str(path) and e.lineno == line
    assert f"{path}:{line}" in str(e)


def test_an_error_in_a_later_piece_names_its_line(tmp_path):
    good = "+1 1:0.5 2:0.25 3:0.125 4:1 5:2 6:3 7:4\n"
    count = (9 << 20) // len(good) + 10  # past the first 8 MB piece
    path = tmp_path / "bad.dat"
    path.write_text(good * count + "+1 2:1 1:1\n" + good * 3)
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path)
    assert info.value.lineno == count + 1


def test_missing_file_raises_os_error(tmp_path):
    path = tmp_path / "missing.dat"
    with pytest.raises(OSError) as info:
        tallow.read_examples(path)
    assert isinstance(info.value, FileNotFoundError)
    assert info.value.errno == errno.ENOENT and info.value.filename == str(path)


def test_unwritable_file_raises_os_error(tmp_path):
    path = tmp_path / "no" / "such" / "dir.dat"
    with pytest.raises(OSError) as info:
        tallow.write_examples(path, np.eye(2), [1, -1])
    assert info.value.errno == errno.ENOENT and info.value.filename == str(path)
    with pytest.raises(OSError):
        tallow.load_model(tmp_path / "missing.mod")


def test_bad_model_file_raises_value_error(tmp_path):
    path = tmp_path / "bad.mod"
    path.write_text("not a model\n")
    with pytest.raises(ValueError) as info:
        tallow.load_model(path)
    assert info.value.filename == str(path)


def test_bad_arguments(tmp_path):
    path = tmp_path / "set.dat"
    path.write_text("+1 1:1\n")
    with pytest.raises(ValueError):
        tallow.read_examples(path, dtype=np.int32)
    with pytest.raises(ValueError):
        tallow.read_examples(path, zero_based="maybe")
    with pytest.raises(ValueError):
        tallow.write_examples(path, np.eye(2), [1.0])


def test_memory_error_when_memory_runs_out(tmp_path):
    # In a child whose address space is capped, so nothing else is starved.
    import subprocess, sys, textwrap, os
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("the sanitizers' shadow memory does not fit a capped address space")
    path = tmp_path / "big.dat"
    line = "+1 " + " ".join(f"{i}:0.5" for i in range(1, 201)) + "\n"
    path.write_text(line * 20000)  # 4 M pairs: 48 MB of CSR arrays
    code = textwrap.dedent(f"""
        import resource, tallow
        resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
        blocks = []
        try:
            while True:
                blocks.append(bytearray(16 << 20))
        except MemoryError:
            pass
        blocks.pop(); blocks.pop()  # leave a little room: less than the result needs
        try:
            tallow.read_examples({str(path)!r})
        except MemoryError as e:
            print("MemoryError", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("MemoryError")


@pytest.mark.parametrize("column, size", [(2**29 - 1, "4.0 GiB"), (2**31 - 2, "16.0 GiB")])
def test_fit_says_the_weight_list_is_too_large_before_allocating(column, size):
    # One pair in a column so high that the dense weight list is more than a
    # capped child may have: said so, as tallow_fit says it, rather than a
    # failed allocation ("Out of memory!").
    import subprocess, sys, textwrap, os
    if os.environ.get("LD_PRELOAD"):
        pytest.skip("the sanitizers' shadow memory does not fit a capped address space")
    code = textwrap.dedent(f"""
        import resource
        import numpy as np, scipy.sparse as sp, tallow
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        X = sp.csr_matrix((np.array([1.0]), np.array([{column}], dtype=np.int32),
                           np.array([0, 1, 1])), shape=(2, {column} + 1))
        try:
            tallow.Perceptron(passes=1).fit(X, np.array([1.0, -1.0]))
            print("trained")
        except MemoryError as e:
            print("MemoryError:", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"MemoryError: highest feature number {column + 1} needs a weight list "
                        f"of {size}, more than this process can have\n")
