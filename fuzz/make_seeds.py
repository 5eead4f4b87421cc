#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small on purpose: a few hand-made cases for each rule of a
format and a few generated files. Run it again after changing it; the files
it writes are kept in the repository so that the fuzzers start from them.
"""
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
EXAMPLES = os.path.join(HERE, "..", "examples", "train.dat")

EXAMPLE_HEADER = b"ORVL Binary Version V5.00\n"


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def binary_examples(docs, header=EXAMPLE_HEADER, count=None, pair_counts=None):
    """docs: (label, qid, cost, [(feature, value)...], terminator value)."""
    n = len(docs) if count is None else count
    counts = pair_counts or [len(d[3]) + 1 for d in docs]
    out = bytearray(header)
    out += struct.pack("<i", n)
    out += b"".join(struct.pack("<i", c) for c in counts)
    out += b"".join(struct.pack("<d", d[0]) for d in docs)
    out += b"".join(struct.pack("<i", d[1]) for d in docs)
    out += b"".join(struct.pack("<d", d[2]) for d in docs)
    for d in docs:
        for f, v in d[3]:
            out += struct.pack("<if", f, v)
        out += struct.pack("<if", 0, d[4] if len(d) > 4 else 0.0)
    return bytes(out)


def binary_model_body(svs, kernel_type=0, d=1, g=1.0, s=0.0, r=0.0, u=b"empty",
                      highest=3, docs=2, b=0.25, alpha0=0.0, tail=b"\0\0"):
    """svs: (alpha, norm_sq, [(feature, value)...])."""
    out = bytearray()
    out += struct.pack("<iiddd", kernel_type, d, g, s, r)
    out += u.ljust(50, b"\0")[:50] + tail
    out += struct.pack("<iiid", highest, docs, len(svs) + 1, b)
    out += struct.pack("<d", alpha0) + b"".join(struct.pack("<d", sv[0]) for sv in svs)
    out += b"".join(struct.pack("<i", len(sv[2]) + 1) for sv in svs)
    out += b"".join(struct.pack("<d", sv[1]) for sv in svs)
    for sv in svs:
        for f, v in sv[2]:
            out += struct.pack("<if", f, v)
        out += struct.pack("<if", 0, 0.0)
    return bytes(out)


def text_model_body(svs, sv_count=None, u="empty", b="-0.5", blank=""):
    lines = ["0 # kernel type", "1 # kernel parameter -d ", "1 # kernel parameter -g ",
             "0 # kernel parameter -s ", "0 # kernel parameter -r ",
             u + "# kernel parameter -u ", "7 # highest feature index ",
             "12 # number of training documents ",
             "%d # number of support vectors plus 1 " % (len(svs) + 1 if sv_count is None else sv_count),
             b + " # negative of threshold b (i.e. -b), each following line is a SV (starting with alpha*y)"]
    text = "\n".join(lines) + "\n" + blank
    for alpha, pairs in svs:
        text += alpha + " " + "".join("%s:%s " % p for p in pairs) + "\n"
    return text


def text_examples(rng):
    t = "text_examples"
    with open(EXAMPLES, "rb") as f:
        lines = f.read().split(b"\n")
    put(t, "train_head", b"\n".join(lines[:25]) + b"\n")
    put(t, "three_lines", "+1 qid:3 1:0.5 7:-2 12:1e-3\n-1 cost:2.5 2:1\n0.75 4:0.125    # cut\n")
    put(t, "written_back", "+1 qid:3 1:5.000000e-01 7:-2.000000e+00 12:1.000000e-03\n"
                           "-1 cost:2.500000e+00 2:1.000000e+00\n0.75000000 4:1.250000e-01\n")
    put(t, "comments_and_cut", "# skipped\n1 2:0.5#x 3:1\n#\n-1 qid:2 qid:4 cost:3 1:1 cost:0.5\n")
    put(t, "whitespace", "1\t2:3  \t4:5\r\n-1\v1:1\f\r\n  +1 3:1e+5\n")
    put(t, "no_last_line_end", "1 1:1\n-1 5:0.25 99999999:2")
    put(t, "labels", "1abc 1:1\n0.5\n-0 2:0\n1e308 3:1e-45\n-.5e-3 4:1\n")
    put(t, "nul_in_line", b"1 1:1\x00 junk\n-1 2:2\n")
    put(t, "high_bytes", b"1 1:1 \xa0 2:1\n")
    put(t, "empty", "")
    put(t, "only_comments", "# a\n# b\n")
    for name, text in [("err_empty_line", "1 1:1\n\n-1 2:1\n"), ("err_blank_line", "1 1:1\n   \n"),
                       ("err_label_colon", "3:1 4:1\n"), ("err_qid_label", "qid:1 1:1\n"),
                       ("err_items", "1 qid:5abc\n1 1:2.5x\n1 1.5:2\n"), ("err_order", "1 3:1 3:2\n"),
                       ("err_below_one", "1 0:1\n"), ("err_limit", "1 100000000:1\n"),
                       ("err_word_label", "abc 1:1\n"), ("err_range", "1 1:1e39\n1e999\n"),
                       ("err_late", "1 1:1\n" * 20 + "-1 2:1 1:1\n")]:
        put(t, name, text)
    # Generated: many short lines, and one long line.
    out = []
    for i in range(60):
        feats = sorted(rng.sample(range(1, 200), rng.randint(0, 6)))
        item = [rng.choice(["+1", "-1", "0.5", "2"])]
        if rng.random() < 0.2:
            item.append("qid:%d" % rng.randint(-5, 50))
        if rng.random() < 0.2:
            item.append("cost:%g" % rng.random())
        item += ["%d:%.4g" % (f, rng.uniform(-3, 3)) for f in feats]
        out.append(" ".join(item))
    put(t, "generated_lines", "\n".join(out) + "\n")
    put(t, "generated_long_line", "1 " + " ".join("%d:%d" % (f, f % 7) for f in range(1, 700)) + "\n")


def binary(rng):
    t = "binary_examples"
    worked = [(1.0, 0, 1.0, [(1, 0.5), (3, 2.0)]), (-1.0, 7, 2.5, [])]
    put(t, "worked_example", binary_examples(worked))
    put(t, "empty_set", binary_examples([]))
    put(t, "no_pairs", binary_examples([(1.0, 0, 1.0, []), (-1.0, 0, 1.0, [])]))
    put(t, "crlf_header", binary_examples(worked, header=b"ORVL Binary Version V5.00\r\n"))
    put(t, "header_more_words", binary_examples(worked, header=b"ORVL Binary Version V5.00 more words\n"))
    put(t, "header_tabs", binary_examples(worked, header=b"ORVL\tBinary\nVersion  V5.00\n"))
    put(t, "long_header_line", binary_examples(worked, header=b"ORVL Binary Version V5.00" + b" " * 180 + b"\n"))
    put(t, "unordered_pairs", binary_examples([(1.0, 1, 1.0, [(5, 1.0), (2, 3.0), (-4, 1.0)], 9.5)]))
    good = binary_examples(worked)
    put(t, "truncated", good[:90])
    put(t, "negative_count", binary_examples(worked, count=-1))
    put(t, "huge_count", binary_examples(worked, count=0x7FFFFFFF))
    put(t, "zero_pair_count", binary_examples(worked, pair_counts=[0, 1]))
    put(t, "huge_pair_count", binary_examples(worked, pair_counts=[0x7FFFFFFF, 1]))
    no_end = bytearray(good)
    no_end[102:106] = struct.pack("<i", 4)
    put(t, "no_terminator", bytes(no_end))
    docs = []
    for i in range(20):
        feats = sorted(rng.sample(range(1, 100), rng.randint(0, 5)))
        docs.append((rng.choice([1.0, -1.0, 0.5]), rng.randint(0, 3), 1.0,
                     [(f, rng.uniform(-2, 2)) for f in feats]))
    put(t, "generated", binary_examples(docs))


def example_header():
    t = "example_header"
    for name, data in [("plain", b"ORVL Binary Version V5.00\n"), ("crlf", b"ORVL Binary Version V5.00\r\n"),
                       ("tabs", b"ORVL\tBinary\n\nVersion\vV5.00"), ("no_blanks", b"ORVLBinaryVersionV5.00"),
                       ("longer_word", b"ORVL Binary Version V5.001\n"), ("shorter_word", b"ORVL Binary Version V5.0\n"),
                       ("other_version", b"ORVL Binary Version V4.00\n"), ("leading_blank", b" ORVL Binary Version V5.00\n"),
                       ("no_word", b"ORVL Binary Version \n\n"), ("text", b"+1 1:0.5\n"), ("empty", b""),
                       ("long_word", b"ORVL Binary Version V5.00" + b"x" * 300 + b"\n")]:
        put(t, name, data)


def model_header():
    t = "model_header"
    body = text_model_body([("1", [("1", "0.5"), ("3", "-2")])])
    for name, data in [("text", b"Orvalinde Version V5.00\n" + body.encode()),
                       ("binary", b"Orvalinde Version V5.00-binary\n" + binary_model_body([])),
                       ("binary_ws_body", b"Orvalinde Version V5.00-binary \t\n" + binary_model_body([], kernel_type=32)),
                       ("crlf", b"Orvalinde Version V5.00\r\n" + body.encode()),
                       ("tabs", b"Orvalinde\tVersion\n\nV5.00\n\n" + body.encode()),
                       ("v5_0", b"Orvalinde Version V5.0\n"), ("v5_00x", b"Orvalinde Version V5.00x\n"),
                       ("blank_first", b"\nOrvalinde Version V5.00\n"), ("empty", b""),
                       ("long_word", b"Orvalinde Version V" + b"5" * 200 + b"\n"),
                       ("word_101", b"Orvalinde Version " + b"v" * 101 + b"\n")]:
        put(t, name, data)


def text_model():
    t = "text_model"
    put(t, "trainer", text_model_body([("1", [("1", "1"), ("2", "-1"), ("5", "0.25")])], b="0"))
    put(t, "no_sv", text_model_body([]))
    put(t, "several", text_model_body([("0.5", [("1", "0.5"), ("3", "2")]),
                                       ("-0.333333333333333314829616256247", [("2", "1e-3")]),
                                       ("1e-300", [])]))
    put(t, "blank_lines", text_model_body([("1", [("4", "4")])], blank="\n\n   \n"))
    put(t, "bad_pairs", text_model_body([("1", [("1", "x"), ("2", ""), ("-3", "1")])]))
    put(t, "spaced_tokens", "0\n1\n1\n0\n0\nu v# c\n3\n4\n3\n0.5\n  2   1:1\t\t2:2\n\t-2 1: 3 3 :4\n")
    put(t, "too_many_svs", text_model_body([("1", [("1", "1")])], sv_count=9))
    put(t, "only_values", "0\n1\n1\n0\n0\nempty#\n3\n4\n2\n0.5\n1 1:1\n")
    put(t, "u_over_lines", "0\n1\n1\n0\n0\nsome\ntext# c\n3\n4\n1\n0\n")
    put(t, "bad_header_fields", "x\n1\ny\n0\n0\nempty# c\n3\n4\n2\n0\n1 1:1\n")


def binary_model():
    t = "binary_model"
    put(t, "no_sv", binary_model_body([]))
    put(t, "trainer_like", binary_model_body([(1.0, 2.25, [(1, 1.0), (2, -1.0), (3, 0.5)])]))
    put(t, "several", binary_model_body([(0.5, 4.25, [(1, 0.5), (3, 2.0)]), (-1.0, 0.0, []),
                                         (2.0, 1.0, [(7, 0.0), (9, 1.0)])], kernel_type=2, u=b"a b c",
                                        tail=b"\x0a\x1a"))
    put(t, "ws_first_byte", binary_model_body([(1.0, 1.0, [(1, 1.0)])], kernel_type=10))
    good = binary_model_body([(0.5, 4.25, [(1, 0.5), (3, 2.0)])])
    put(t, "truncated", good[:130])
    bad = bytearray(good)
    bad[92:96] = struct.pack("<i", 0x7FFFFFFF)
    put(t, "huge_sv_count", bytes(bad))
    bad = bytearray(good)
    bad[92:96] = struct.pack("<i", 0)
    put(t, "zero_sv_count", bytes(bad))
    bad = bytearray(good)
    bad[120:124] = struct.pack("<i", 0x7FFFFFFF)
    put(t, "huge_pair_count", bytes(bad))


def iteration_count():
    t = "iteration_count"
    for i, text in enumerate(["10", "0x10", "010", "08", "12abc", "3.7", "4294967297", "-5",
                              "2147483648", "  ", "", "+", "- 5", "abc", "0X1fZ", "\t-0x",
                              "99999999999999999999", "-0777777777777777777777"]):
        put(t, "case%02d" % i, text)


def perceptron(rng):
    """Bytes as perceptron_fuzz.cc reads them: passes, shape, then examples of
    a label pick, a pair count and per pair a step and a value pick."""
    t = "perceptron"
    # The cancellation that only extended precision gets right, after two
    # examples that set weights 1 to 5 to 1 and bring b back to 0.
    put(t, "cancel", bytes([2, 1,
                            0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            1, 1, 5, 0,
                            0, 5, 0, 6, 1, 0, 0, 0, 0, 7, 0, 3,
                            1, 5, 0, 6, 1, 0, 0, 0, 0, 7, 0, 3,
                            0, 1, 10, 14]))
    # Overflow to infinity and NaN, subnormal values, odd labels.
    put(t, "edges", bytes([4, 1, 6, 2, 0, 8, 0, 8, 0, 2, 0, 9, 1, 4, 5, 2, 0, 10, 0, 11,
                           7, 3, 0, 0, 1, 12, 0, 13]))
    # Generated sets: close and spread far apart, in order and in any order.
    for i, shape in enumerate([1, 3, 0x40, 0xF2]):
        b = [rng.randrange(1, 5), shape]
        for _ in range(rng.randrange(5, 40)):
            b.append(rng.randrange(0, 256))
            n = rng.randrange(0, 24)
            b.append(n)
            for _ in range(n):
                b.append(rng.randrange(0, 256))
                pick = rng.randrange(0, 256)
                b.append(pick)
                if pick >= 200:
                    b.extend(rng.randrange(0, 256) for _ in range(4))
        put(t, "set%d" % i, bytes(b))


def csr_examples(rng):
    """The CSR sink against the records sink: the input's length picks the
    reading of feature numbers (from 1, from 0, either), so the zero-based
    seeds are padded to the length that reads them from 0 or either."""
    t = "csr_examples"

    def put_read(name, text, mode):
        # mode: 0 from 1, 1 from 0, 2 either; a trailing comment line pads.
        pad = (mode - len(text)) % 3
        if pad:
            text += "#" * (pad - 1) + "\n" if pad > 1 else "\n"
        assert len(text) % 3 == mode, name
        put(t, name, text)

    put_read("three_lines", "+1 qid:3 1:0.5 7:-2 12:1e-3\n-1 cost:2.5 2:1\n0.75 4:0.125    # cut\n", 0)
    put_read("from_zero", "1 0:1 3:2\n-1 2:1\n", 1)
    put_read("either_with_zero", "1 1:1 3:2\n-1 2:1\n1 0:4 2:1\n", 2)
    put_read("either_without_zero", "1 1:1 3:2\n-1 2:1\n", 2)
    put_read("below_zero", "1 0:1\n1 -1:1\n", 1)
    put_read("no_last_line_end", "1 1:1\n-1 5:0.25 99999999:2", 2)
    put_read("err_item_offset", "1 1:1\n-1 2:1 what 4:1\n", 0)
    put_read("err_order_in_run", "1 " + " ".join("%d:0.5" % f for f in range(1, 41)) + " 12:1 50:1\n", 0)
    put_read("err_limit", "1 1:1\n1 100000000:1\n", 2)
    put_read("err_range", "1 1:1 2:1e39\n", 1)
    put_read("err_blank", "1 1:1\n#\n  \t# note\n", 0)
    out = []
    for i in range(40):
        feats = sorted(rng.sample(range(0, 120), rng.randint(0, 6)))
        item = [rng.choice(["+1", "-1", "0.5", "2"])]
        if rng.random() < 0.2:
            item.append("qid:%d" % rng.randint(-5, 50))
        if rng.random() < 0.2:
            item.append("cost:%g" % rng.random())
        item += ["%d:%.6g" % (f, rng.uniform(-3, 3)) for f in feats]
        out.append(" ".join(item))
    put_read("generated_from_zero", "\n".join(out) + "\n", 1)
    put_read("generated_either", "\n".join(out) + "\n", 2)


def main():
    rng = random.Random(6)
    text_examples(rng)
    binary(rng)
    example_header()
    model_header()
    text_model()
    binary_model()
    iteration_count()
    perceptron(random.Random(7))
    csr_examples(random.Random(8))


if __name__ == "__main__":
    sys.exit(main())
