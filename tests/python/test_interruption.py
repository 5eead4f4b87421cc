"""Paths and signals as Python's own calls treat them: a path with a NUL is
refused, a wait that a signal interrupts is resumed after the handlers ran
(PEP 475), and a handler that raises (Ctrl-C) ends the call with its
exception, whether the call waits or reads on."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import tallow

# A writer that never comes (or a read that never ends) ends the test this
# long after it began, so that a fault fails instead of hanging.
GIVE_UP = 10.0


@pytest.fixture
def model(tmp_path):
    (tmp_path / "set.dat").write_text("+1 1:1\n-1 2:1\n")
    return tallow.Perceptron().fit(*tallow.read_examples(tmp_path / "set.dat"))


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("call", ["read_examples", "write_examples", "load_model", "save"])
@pytest.mark.parametrize("kind", [str, os.fsencode])
def test_a_path_with_a_nul_is_refused(tmp_path, model, call, kind):
    (tmp_path / "m").write_text("+1 1:1\n")
    os.chdir(tmp_path)
    path = kind("m\0.evil")
    calls = {
        "read_examples": lambda: tallow.read_examples(path),
        "write_examples": lambda: tallow.write_examples(path, np.eye(2), [1, -1]),
        "load_model": lambda: tallow.load_model(path),
        "save": lambda: model.save(path),
    }
    with pytest.raises(ValueError, match="^embedded null byte$"):
        calls[call]()
    assert sorted(os.listdir(tmp_path)) == ["m", "set.dat"]
    assert (tmp_path / "m").read_text() == "+1 1:1\n"


def test_score_needs_a_label_per_row(model):
    assert model.score(np.eye(2), [1, -1]) == 1.0
    for y in ([1, -1, 1], [1]):
        with pytest.raises(ValueError, match="inconsistent numbers of samples"):
            model.score(np.eye(2), y)
    with pytest.raises((ValueError, TypeError)):
        model.score(np.eye(2), 1)


def later(seconds, action):
    t = threading.Timer(seconds, action)
    t.daemon = True
    t.start()
    return t


def ctrl_c():
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def open_and_feed(path, data, mode="wb"):
    """Opens the FIFO path (a wait of its own until the other end opens)
    and writes data, if any, until the other end closes."""
    try:
        with open(path, mode) as f:
            f.write(data)
    except BrokenPipeError:
        pass


@pytest.fixture
def handler_that_returns():
    """SIGALRM every 50 ms, with a handler that only counts, as long as the test runs."""
    calls = []
    old = signal.signal(signal.SIGALRM, lambda *_: calls.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    yield calls
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, old)


def test_a_fifo_open_and_read_resume_after_a_handler_returns(tmp_path, handler_that_returns):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def writer():
        time.sleep(0.3)  # the reader waits in open meanwhile
        with open(fifo, "wb") as f:
            f.write(b"+1 3:1\n")
            f.flush()
            time.sleep(0.3)  # and then in read
            f.write(b"-1 1:2\n")

    later(0, writer)
    X, y = tallow.read_examples(fifo)
    assert len(handler_that_returns) >= 4
    np.testing.assert_array_equal(X.toarray(), [[0, 0, 1], [2, 0, 0]])
    np.testing.assert_array_equal(y, [1, -1])


def test_a_model_saved_into_a_fifo_waits_out_the_handlers(tmp_path, model, handler_that_returns):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    later(0.3, lambda: got.append(open(fifo, "rb").read()))
    model.save(fifo)
    deadline = time.monotonic() + GIVE_UP
    while not got and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(handler_that_returns) >= 4
    model.save(tmp_path / "model.mod")
    assert got == [(tmp_path / "model.mod").read_bytes()]


def test_ctrl_c_ends_the_wait_for_a_fifo_writer(tmp_path, model):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    fds = open_fds()
    later(0.2, ctrl_c)
    # Should the wait not end, the writer ends it, and the read succeeds.
    later(GIVE_UP, lambda: open_and_feed(fifo, b"+1 1:1\n"))
    with pytest.raises(KeyboardInterrupt):
        tallow.read_examples(fifo)
    assert open_fds() == fds
    later(0.2, ctrl_c)
    later(GIVE_UP, lambda: open_and_feed(fifo, b"", mode="rb"))
    with pytest.raises(KeyboardInterrupt):
        model.save(fifo)
    assert open_fds() == fds


def test_ctrl_c_ends_a_read_that_goes_on(tmp_path):
    """A pipe that brings lines all the time (the reader never waits long
    for them) is read until Ctrl-C, which ends the read with
    KeyboardInterrupt well before the writer would stop."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    stopped = threading.Event()
    lines = b"+1 1:0.5 7:1.25 30:2\n" * 4096

    def writer():
        deadline = time.monotonic() + GIVE_UP
        try:
            with open(fifo, "wb") as f:
                while time.monotonic() < deadline:
                    f.write(lines)
                    time.sleep(0.002)
        except BrokenPipeError:
            stopped.set()  # the reader closed the pipe

    fds = open_fds()
    later(0, writer)
    later(0.5, ctrl_c)
    with pytest.raises(KeyboardInterrupt):
        tallow.read_examples(fifo)
    # The reader's end is closed at once: the writer learns of it.
    assert stopped.wait(GIVE_UP)
    assert open_fds() == fds
