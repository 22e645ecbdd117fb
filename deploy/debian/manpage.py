#!/usr/bin/env python3
"""Writes dealfeed(8) in roff to stdout from the README: its opening
paragraphs and every row of the settings table under "## Configuration".

Usage: manpage.py README.md VERSION

Fails when the table is not found, or when a setting of the table is not an
entry of the page, so the page cannot lag behind the README.
"""

import datetime
import itertools
import os
import re
import sys


def roff_text(text):
    """Markdown inline text (code spans, bold, links) as roff."""
    text = text.replace("\\|", "|")
    text = re.sub(r"\[([^\]]+)\]\(([^)]+)\)", r"\1 (\2)", text)
    out = []
    for i, part in enumerate(text.split("`")):
        part = part.replace("\\", "\\e")
        if i % 2:
            # A code span: commands, names and values, set in bold; its
            # hyphens are minus signs that a reader copies.
            out.append("\\fB" + part.replace("-", "\\-") + "\\fR")
        else:
            out.append(re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part))
    line = "".join(out)
    line = "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in line)
    # A line that starts with a dot or a quote would be read as a request.
    return "\\&" + line if line[:1] in (".", "'") else line


def roff_name(name):
    return name.replace("\\", "\\e").replace("-", "\\-")


def cells(row):
    return [c.strip() for c in re.split(r"(?<!\\)\|", row.strip())[1:-1]]


def settings_table(lines):
    """The rows of the first table under "## Configuration"."""
    start = lines.index("## Configuration")
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        if line.startswith("|"):
            rows.append(line)
        elif rows:
            break
    if len(rows) < 3 or cells(rows[0])[0] != "variable":
        sys.exit("manpage.py: no settings table under '## Configuration' in the README")
    return [cells(r) for r in rows[2:]]


def opening(lines):
    """The README's paragraphs before its first section."""
    paragraphs, current = [], []
    for line in lines[1:]:
        if line.startswith("## "):
            break
        if line.strip():
            current.append(line.strip())
        elif current:
            paragraphs.append(" ".join(current))
            current = []
    return paragraphs


def main():
    readme, version = sys.argv[1], sys.argv[2]
    with open(readme, encoding="utf-8") as f:
        lines = f.read().splitlines()
    table = settings_table(lines)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", os.path.getmtime(readme)))
    date = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime("%Y-%m-%d")

    page = [
        '.TH DEALFEED 8 "%s" "dealfeed %s" "System Administration"' % (date, version),
        ".SH NAME",
        "dealfeed \\- serve a forum's current deal topics as JSON, feeds and events",
        ".SH SYNOPSIS",
        ".B dealfeed",
        ".SH DESCRIPTION",
    ]
    for paragraph in opening(lines):
        page += [roff_text(paragraph), ".PP"]
    page += [
        "\\fBdealfeed\\fR takes no arguments: its settings come from the environment,",
        "which a \\fI.env\\fR file in the working directory may fill in at start",
        "(a variable already in the environment, even empty, wins over the file).",
        ".PP",
        "The systemd unit \\fBdealfeed.service\\fR runs it as the system user",
        "\\fBdealfeed\\fR from \\fI/\\fR, with the settings of",
        "\\fI/etc/dealfeed/dealfeed.env\\fR; after editing that file,",
        "\\fBsystemctl restart dealfeed\\fR applies it. Its log goes to the journal",
        "(\\fBjournalctl \\-u dealfeed\\fR).",
        ".SH ENVIRONMENT",
    ]
    for row in table:
        names = re.findall(r"`([^`]+)`", row[0])
        if not names:
            sys.exit("manpage.py: a settings row names no variable: %s" % row[0])
        page += [".TP", " / ".join("\\fB%s\\fR" % roff_name(n) for n in names)]
        page += [roff_text(row[2]) + ".", ".br", "Default: " + roff_text(row[1]) + "."]
    page += [
        ".SH EXIT STATUS",
        "1 when a setting cannot be used or the port cannot be listened on, after one",
        "log line that says which and why. Otherwise it runs until a signal ends it.",
        ".SH FILES",
        ".TP",
        ".I /etc/dealfeed/dealfeed.env",
        "The settings of the service, one VARIABLE=value a line; kept on upgrade,",
        "readable by root and the group dealfeed alone.",
        ".TP",
        ".I /lib/systemd/system/dealfeed.service",
        "The systemd unit; \\fBsystemctl edit dealfeed\\fR adds a drop-in to it.",
        ".TP",
        ".I /usr/share/dealfeed/redirects.json",
        "The redirect rules document, which the installed settings name (\\fBREDIRECT_RULES_URL\\fR).",
        ".TP",
        ".I /var/lib/dealfeed",
        "The state directory of the unit, where the database is kept.",
        ".TP",
        ".I /usr/share/doc/dealfeed/README.md",
        "The whole documentation: the API, the feeds, the events, the metrics and the log lines.",
        ".SH SEE ALSO",
        ".BR systemctl (1),",
        ".BR journalctl (1),",
        ".BR systemd.exec (5),",
        ".BR dpkg\\-statoverride (1)",
    ]
    text = "\n".join(page) + "\n"

    # The table's rows as the README writes them, read apart from the parse
    # above: each variable of each must be an entry's tag on the page.
    entries = set()
    for tag in re.findall(r"^\.TP\n(.*)$", text, re.M):
        entries.update(re.findall(r"\\fB(.*?)\\fR", tag))
    # A row cut off from the table by a stray line counts too.
    start = lines.index("## Configuration")
    section = itertools.takewhile(lambda line: not line.startswith("## "), lines[start + 1:])
    raw = [name for line in section if line.startswith("| `")
           for name in re.findall(r"`([^`]+)`", line.split("|")[1])]
    missing = [n for n in raw if roff_name(n) not in entries]
    if missing:
        sys.exit("manpage.py: settings missing from the page: " + ", ".join(missing))
    sys.stdout.write(text)


if __name__ == "__main__":
    main()
