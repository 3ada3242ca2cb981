#!/usr/bin/env python3
"""Has the office suite reopen word-processor documents the program wrote back.

For each .docx: the edit tool (tests/interop/docx_write_back_edit.cpp) adds
words at the end of one paragraph and writes the document back as the Live
Writer's overwrite does. LibreOffice (soffice, headless) then converts the
original and the written-back file to text, to PDF (read with pdftotext) and
to flat OpenDocument XML. A file passes when, in the text and in the PDF's
text, everything but the edited paragraph reads as before (the one stretch
that differs is the old text with the added words), and the suite finds as
many links, bookmarks, notes, images, comments, fields and tracked changes as
before, as does the main part of the package itself.

usage: check-interop.py EDIT_TOOL [--paragraph N] [FILE.docx ...]
Without files: the LibreOffice-made .docx files of tests/data/corpus/docx/.
The edit goes to the longest body-text paragraph, or to body paragraph N.
Prints PASS or FAIL per file with the reasons; exits 1 when any file fails.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "tests", "data", "corpus", "docx")

# What the suite shows, counted in its flat OpenDocument export.
SUITE_COUNTS = {
    "links": r"<text:a[ >]",
    "bookmarks": r"<text:bookmark(-start)?[ >]",
    "notes": r"<text:note[ >]",
    "images": r"<draw:image[ >]",
    "comments": r"<office:annotation[ >]",
    "fields": r"<text:(page-number|date|time|page-count|word-count|author-name|title|file-name)[ >]",
    "tracked changes": r"<text:changed-region[ >]",
}
# The same in the package's main part.
PACKAGE_COUNTS = {
    "links": r"<w:hyperlink[ >]",
    "bookmarks": r"<w:bookmarkStart[ >]",
    "notes": r"<w:(footnote|endnote)Reference[ >]",
    "images": r"<(w:drawing|w:pict)[ >]",
    "comments": r"<w:commentReference[ >]",
    "fields": r"<w:fldChar w:fldCharType=\"begin\"|<w:fldSimple[ >]",
    "tracked changes": r"<w:(ins|del|moveFrom|moveTo)[ >]",
}


def made_by_libreoffice(path):
    try:
        with zipfile.ZipFile(path) as package:
            return b"LibreOffice" in package.read("docProps/app.xml")
    except (KeyError, zipfile.BadZipFile, OSError):
        return False


class Suite:
    """soffice with a profile of its own, so that it never meets a running one."""

    def __init__(self, work):
        self.profile = "file://" + os.path.join(work, "profile")

    def convert(self, source, to, out_dir):
        os.makedirs(out_dir, exist_ok=True)
        subprocess.run(
            ["soffice", "-env:UserInstallation=" + self.profile, "--headless", "--convert-to", to,
             "--outdir", out_dir, source],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        stem = os.path.splitext(os.path.basename(source))[0]
        extension = to.split(":")[0]
        return os.path.join(out_dir, stem + "." + extension)


def shows(suite, docx, out_dir):
    """What the suite shows of a document: its text, its PDF's text, its flat XML."""
    with open(suite.convert(docx, "txt:Text (encoded):UTF8", out_dir), encoding="utf-8-sig") as f:
        text = f.read()
    pdf = suite.convert(docx, "pdf", out_dir)
    pdf_text = subprocess.run(["pdftotext", "-enc", "UTF-8", pdf, "-"], check=True,
                              capture_output=True, timeout=120).stdout.decode("utf-8")
    with open(suite.convert(docx, "fodt", out_dir), encoding="utf-8") as f:
        flat = f.read()
    return text, pdf_text, flat


def counts(patterns, xml):
    return {name: len(re.findall(pattern, xml)) for name, pattern in patterns.items()}


def main_part(docx):
    with zipfile.ZipFile(docx) as package:
        return package.read("word/document.xml").decode("utf-8")


# White space as the layout puts it between words: never a no-break space.
BLANKS = re.compile(r"[ \t\n\r\f\v]+")


def words(text):
    return BLANKS.sub(" ", text).strip()


def compare_text(what, before, after, added):
    """Past the lines both begin and end with, the rest must be the old text with the words added."""
    old, new = before.splitlines(), after.splitlines()
    head = 0
    while head < min(len(old), len(new)) and old[head] == new[head]:
        head += 1
    tail = 0
    while tail < min(len(old), len(new)) - head and old[-1 - tail] == new[-1 - tail]:
        tail += 1
    old_words = words("\n".join(old[head:len(old) - tail]))
    new_words = words("\n".join(new[head:len(new) - tail]))
    added_words = words(added)
    at = new_words.rfind(added_words) if added_words else -1
    if at < 0:
        return [what + ": the added words are not there"]
    kept = words(new_words[:at] + " " + new_words[at + len(added_words):])
    if kept != old_words:
        return [what + ": lines %d to %d read %r, were %r" % (head + 1, len(new) - tail, new_words, old_words)]
    return []


def check(tool, source, work, paragraph):
    name = os.path.basename(source)
    stem = os.path.splitext(name)[0]
    base = os.path.join(work, stem)
    os.makedirs(base, exist_ok=True)
    original = os.path.join(base, "original", name)
    written = os.path.join(base, "written", name)
    os.makedirs(os.path.dirname(original))
    os.makedirs(os.path.dirname(written))
    shutil.copyfile(source, original)
    edit = subprocess.run([tool, original, written] + ([paragraph] if paragraph else []),
                          capture_output=True, text=True, timeout=120)
    if edit.returncode != 0:
        return ["the write-back failed: " + edit.stderr.strip()], ""
    told = dict(line.split("\t", 1) for line in edit.stdout.splitlines() if "\t" in line)
    added = told.get("added", "")
    suite = Suite(work)
    old_text, old_pdf, old_flat = shows(suite, original, os.path.join(base, "original-shown"))
    new_text, new_pdf, new_flat = shows(suite, written, os.path.join(base, "written-shown"))
    problems = compare_text("text", old_text, new_text, added)
    problems += compare_text("PDF", old_pdf, new_pdf, added)
    for where, patterns, old_xml, new_xml in (
            ("as the suite shows it", SUITE_COUNTS, old_flat, new_flat),
            ("in the package", PACKAGE_COUNTS, main_part(original), main_part(written))):
        before, after = counts(patterns, old_xml), counts(patterns, new_xml)
        for what in patterns:
            if before[what] != after[what]:
                problems.append("%s %s: %d, was %d" % (what, where, after[what], before[what]))
    summary = "paragraph %s edited; %s" % (
        told.get("paragraph", "?"),
        ", ".join("%d %s" % (n, what) for what, n in counts(SUITE_COUNTS, old_flat).items()))
    return problems, summary


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().split("\n\n")[2], file=sys.stderr)
        return 2
    tool = argv[1]
    files = argv[2:]
    paragraph = None
    if files[:1] == ["--paragraph"] and len(files) >= 2:
        paragraph, files = files[1], files[2:]
    files = files or sorted(f for f in glob.glob(os.path.join(CORPUS, "*.docx")) if made_by_libreoffice(f))
    if not files:
        print("no LibreOffice-made .docx files to check", file=sys.stderr)
        return 2
    failed = 0
    with tempfile.TemporaryDirectory(prefix="velmora-interop-") as work:
        for source in files:
            try:
                problems, summary = check(tool, os.path.abspath(source), work, paragraph)
            except (subprocess.SubprocessError, OSError, UnicodeDecodeError, KeyError) as e:
                problems, summary = ["could not be checked: %s" % e], ""
            label = os.path.relpath(source)
            if problems:
                failed += 1
                print("FAIL %s%s" % (label, " (" + summary + ")" if summary else ""))
                for problem in problems:
                    print("     " + problem)
            else:
                print("PASS %s (%s)" % (label, summary))
    print("%d of %d files passed" % (len(files) - failed, len(files)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
