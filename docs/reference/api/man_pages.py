#!/usr/bin/env python3
"""Writes the man(3) pages of the API from Doxygen's XML of ZEL_filter.h: one
page per function (its synopsis with the header to include, what it does, its
parameters, every result it returns, how long it waits and from which
threads), one per type and one for the result codes (each code's name a link
to it), and ZEL_filter.h(3), the list of them all.

usage: man_pages.py XML_DIR OUT_DIR VERSION HEADER_FILE
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

HEADER = "ZEL_filter.h"
SECTION = "3"


def esc(text):
    """Text as roff: backslashes doubled, a leading dot or quote kept as text."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"(?m)^([.'])", r"\\&\1", text)


def inline(node):
    """The text of a description node, with code in bold."""
    out = [esc(node.text or "")]
    for child in node:
        tag = child.tag
        if tag in ("ref", "computeroutput"):
            out.append("\\fB" + inline(child) + "\\fP")
        elif tag in ("emphasis",):
            out.append("\\fI" + inline(child) + "\\fP")
        elif tag in ("bold",):
            out.append("\\fB" + inline(child) + "\\fP")
        elif tag in ("parameterlist", "simplesect", "programlisting", "itemizedlist", "orderedlist"):
            pass  # blocks, taken apart by blocks()
        elif tag == "sp":
            out.append(" ")
        else:
            out.append(inline(child))
        out.append(esc(child.tail or ""))
    return re.sub(r"[ \t]*\n[ \t]*", " ", "".join(out)).strip()


def code(node):
    lines = []
    for line in node.iter("codeline"):
        parts = []

        def walk(n):
            if n.tag == "sp":
                parts.append(" ")
            else:
                parts.append(n.text or "")
            for c in n:
                walk(c)
                parts.append(c.tail or "")
        for c in line:
            walk(c)
            parts.append(c.tail or "")
        lines.append(esc("".join(parts)))
    return ".PP\n.nf\n.RS 4\n" + "\n".join(lines) + "\n.RE\n.fi\n"


def blocks(desc, sections):
    """roff for the paragraphs of a description; parameter lists and named
    paragraphs go to sections (a dict of lists) instead."""
    out = []
    for para in desc.findall("para"):
        text = inline(para)
        if text:
            out.append(".PP\n" + text + "\n")
        for child in para:
            if child.tag == "parameterlist":
                kind = child.get("kind")
                for item in child.findall("parameteritem"):
                    names = ", ".join(inline(n) for n in item.iter("parametername"))
                    body = " ".join(inline(p) for p in item.find("parameterdescription").findall("para"))
                    sections.setdefault(kind, []).append((names, body))
            elif child.tag == "simplesect":
                kind = child.get("kind")
                title = child.findtext("title") or {"return": "Returns", "see": "See also", "note": "Note",
                                                    "warning": "Warning"}.get(kind, kind.title())
                body = "".join(blocks(child, sections))
                sections.setdefault("par", []).append((title, body))
            elif child.tag == "programlisting":
                out.append(code(child))
            elif child.tag in ("itemizedlist", "orderedlist"):
                for n, item in enumerate(child.findall("listitem"), 1):
                    mark = "\\(bu" if child.tag == "itemizedlist" else "%d." % n
                    body = " ".join(inline(p) for p in item.findall("para"))
                    out.append('.IP "%s" 4\n%s\n' % (mark, body))
    return out


def page(name, version, brief, synopsis, body, see):
    head = ('.TH "%s" %s "" "ZEL_filter %s" "ZEL_filter API"\n.SH NAME\n%s \\- %s\n'
            % (name, SECTION, version, esc(name), brief.rstrip(".")))
    tail = ""
    if see:
        tail = ".SH SEE ALSO\n" + ",\n".join("\\fB%s\\fP(%s)" % (esc(s), SECTION) for s in see) + "\n"
    return head + ".SH SYNOPSIS\n" + synopsis + body + tail


def include_lines():
    return (".nf\n.B #include <%s>\n.fi\n" % HEADER)


def main():
    xml_dir, out, version, header = sys.argv[1:5]
    root = ET.parse(os.path.join(xml_dir, "ZEL__filter_8h.xml")).getroot()
    os.makedirs(out, exist_ok=True)
    written = {}
    functions, codes = [], []
    result_type = "ZEL_ERROR_CODE"

    for m in root.iter("memberdef"):
        kind, name = m.get("kind"), m.findtext("name")
        if kind == "function":
            functions.append(m)
        elif kind == "enum":
            codes = [(v.findtext("name"), (v.findtext("initializer") or "").lstrip("= ").strip(),
                      " ".join(inline(p) for p in v.find("briefdescription").findall("para")) + " " +
                      " ".join(inline(p) for p in v.find("detaileddescription").findall("para")))
                     for v in m.findall("enumvalue")]

    names = [f.findtext("name") for f in functions]
    # Declared after the header's extern "C" block: C++ linkage.
    extern_c_end = 1 << 30
    with open(header, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith('} /* extern "C" */'):
                extern_c_end = number
    for f in functions:
        name = f.findtext("name")
        ret = f.findtext("type").strip()
        ret = result_type if ret == "enum _ZEL_ERROR_CODE" else ret
        params = []
        for p in f.findall("param"):
            ptype = "".join(p.find("type").itertext()).strip()
            pname = p.findtext("declname") or ""
            params.append((ptype, pname))
        # A declaration as a reader types it: type bold, parameter names italic.
        args = ", ".join('%s \\fI%s\\fP' % (esc(t).replace("* ", "*"), esc(n)) if n else esc(t)
                         for t, n in params) or "void"
        args = re.sub(r" \\fI", lambda _m: " \\fI", args).replace("* \\fI", "*\\fI")
        cpp = int(f.find("location").get("line")) > extern_c_end
        synopsis = include_lines() + ".PP\n.nf\n\\fB%s %s\\fP(%s);\n.fi\n" % (esc(ret), esc(name), args)
        synopsis += ".PP\nLink with \\fI\\-lZEL_filter\\fP (\\fBpkg\\-config \\-\\-libs zel_filter\\fP).\n"
        if cpp:
            synopsis += ".PP\nC++ linkage: declared for C++ hosts only.\n"
        sections = {}
        brief = " ".join(inline(p) for p in f.find("briefdescription").findall("para"))
        desc = blocks(f.find("detaileddescription"), sections)
        body = ".SH DESCRIPTION\n" + "".join(desc)
        if sections.get("param"):
            body += ".SH PARAMETERS\n" + "".join('.TP\n.I %s\n%s\n' % (n, d) for n, d in sections["param"])
        body += ".SH RETURN VALUE\n"
        if sections.get("retval"):
            body += "".join('.TP\n.B %s\n%s\n' % (n, d) for n, d in sections["retval"])
        elif ret == "void":
            body += "None.\n"
        else:
            body += "".join(d for t, d in sections.get("par", []) if t == "Returns") or ".PP\nSee above.\n"
        for title, text in sections.get("par", []):
            if title == "Returns":
                continue
            body += ".SH %s\n%s" % (esc(title.upper()), text)
        text_refs = set(re.findall(r"\\fB(ZEL[A-Za-z]+)\(\)", body))
        see = [HEADER] + sorted(n for n in text_refs if n in names and n != name)
        if ret == result_type:
            see.insert(1, result_type)
        written[name] = page(name, version, brief, synopsis, body, see)

    # The result codes: one page, each code a link to it.
    body = ".SH DESCRIPTION\nEvery function that talks to a wheel returns a %s, a 32\\-bit signed int.\n" % result_type
    body += ".SH VALUES\n" + "".join('.TP\n.B %s = %s\n%s\n' % (n, v, d.strip()) for n, v, d in codes)
    synopsis = include_lines() + ".PP\n.nf\n\\fBtypedef enum { ZEL_OK = 0, ... } %s;\\fP\n.fi\n" % result_type
    written[result_type] = page(result_type, version, "results of the ZEL_filter functions", synopsis, body,
                                [HEADER] + sorted(names))
    for n, _, _ in codes:
        written[n] = ".so man3/%s.3\n" % result_type

    # The record types.
    for inner in root.findall("compounddef/innerclass"):
        struct = ET.parse(os.path.join(xml_dir, inner.get("refid") + ".xml")).getroot().find("compounddef")
        tname = struct.findtext("compoundname").lstrip("_")
        fields = []
        for m in struct.iter("memberdef"):
            ftype = "".join(m.find("type").itertext()).strip()
            fields.append((ftype, m.findtext("name"), (m.findtext("argsstring") or "").strip(),
                           " ".join(inline(p) for p in m.find("briefdescription").findall("para")) + " " +
                           " ".join(inline(p) for p in m.find("detaileddescription").findall("para"))))
        brief = " ".join(inline(p) for p in struct.find("briefdescription").findall("para"))
        synopsis = include_lines() + ".PP\n.nf\n\\fBtypedef struct {\\fP\n" + "".join(
            "    %s \\fI%s\\fP%s;\n" % (esc(t), esc(n), esc(a)) for t, n, a, _ in fields) + "\\fB} %s;\\fP\n.fi\n" % tname
        sections = {}
        described = "".join(blocks(struct.find("detaileddescription"), sections))
        body = (".SH DESCRIPTION\n" + described) if described else ""
        body += ".SH FIELDS\n" + "".join('.TP\n.I %s\n%s\n' % (n, d.strip()) for _, n, _, d in fields)
        users = sorted(n for n in names if tname in "".join(
            "".join(p.find("type").itertext()) for p in functions[names.index(n)].findall("param")))
        written[tname] = page(tname, version, brief or "a record of the ZEL_filter API", synopsis, body,
                              [HEADER] + users)

    # The header: what is in it.
    body = ".SH DESCRIPTION\n" + "".join(blocks(root.find("compounddef/detaileddescription"), {}))
    body += ".SH FUNCTIONS\n" + "".join(
        ".TP\n.BR %s (3)\n%s\n" % (n, " ".join(inline(p) for p in f.find("briefdescription").findall("para")))
        for n, f in zip(names, functions))
    body += ".SH TYPES\n" + "".join(".TP\n.BR %s (3)\n" % t for t in sorted(written) if t.startswith("ZEL_")
                                    and not written[t].startswith(".so") and t != HEADER)
    synopsis = include_lines() + ".PP\nLink with \\fI\\-lZEL_filter\\fP (\\fBpkg\\-config \\-\\-libs zel_filter\\fP).\n"
    written[HEADER] = page(HEADER, version, "control of motorised filter wheels attached over USB as HID devices",
                           synopsis, body, [])

    for name, text in written.items():
        with open(os.path.join(out, name + "." + SECTION), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
