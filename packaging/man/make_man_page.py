#!/usr/bin/env python3
"""Writes a program's manual page from its own --help output and from the project's Markdown docs.

The OPTIONS and COMMANDS sections come from `PROGRAM --help` (and `PROGRAM SUBCOMMAND --help` for
each --subcommand), the version from `PROGRAM --version`; every --markdown source adds its text
as further sections. Nothing is copied by hand, so the page says what the program and the docs
say at build time.

    make_man_page.py --program build/server/vantrel-signaling \
        --markdown 'docs/running.md#The signaling server=USAGE' --output vantrel-signaling.1.gz
"""
import argparse
import gzip
import re
import subprocess
import sys


class ManPageError(Exception):
    pass


# ---------------------------------------------------------------------------------------------
# Text to roff

def escape(text, code=False):
    """Roff text for plain `text`: backslashes and non-ASCII characters escaped, and in code (or
    option-like words) hyphens as minus signs, so that copied commands keep ASCII hyphens."""
    out = []
    for i, c in enumerate(text):
        if c == '\\':
            out.append('\\e')
        elif c == '-' and (code or i == 0 or text[i - 1] in ' ([/"-' or text[i + 1:i + 2] == '-'):
            out.append('\\-')
        elif ord(c) > 127:
            out.append('\\[u%04X]' % ord(c))
        else:
            out.append(c)
    return ''.join(out)


INLINE = re.compile(r'`([^`]+)`|\*\*(.+?)\*\*|(?<![\w*])\*([^*\s][^*]*?)\*(?![\w*])'
                    r'|\[([^\]]+)\]\(([^)\s]+)\)')


def inline(text):
    """Roff for one line of Markdown text: code and bold in bold, emphasis in italics, links as
    their text (and the address when it leads outside the project)."""
    out, pos = [], 0
    for m in INLINE.finditer(text):
        out.append(escape(text[pos:m.start()]))
        code, bold, emphasis, link_text, target = m.groups()
        if code is not None:
            code = escape(code, code=True)
            if len(code) > 40:  # a long span may break after its commas and slashes
                code = code.replace(',', ',\\:').replace('/', '/\\:')
            out.append('\\fB' + code + '\\fR')
        elif bold is not None:
            out.append('\\fB' + escape(bold) + '\\fR')
        elif emphasis is not None:
            out.append('\\fI' + escape(emphasis) + '\\fR')
        else:
            out.append(inline(link_text))
            if re.match(r'https?://', target):
                out.append(' <' + escape(target, code=True) + '>')
        pos = m.end()
    out.append(escape(text[pos:]))
    return ''.join(out)


def line(text):
    """A roff text line: one that would start with a control character is protected."""
    return '\\&' + text if text.startswith(('.', "'")) else text


def quoted(text):
    return '"' + text.replace('"', '\\(dq') + '"'


# ---------------------------------------------------------------------------------------------
# Markdown

HEADING = re.compile(r'^(#{1,6})\s+(.*?)\s*#*\s*$')
LIST_ITEM = re.compile(r'^(\s*)([-*+]|\d+[.)])\s+(.*)$')
FENCE = re.compile(r'^\s*(```|~~~)')
TABLE_RULE = re.compile(r'^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$')


def table_cells(row):
    """Cells of a Markdown table row; a | inside a code span belongs to the cell."""
    row = row.strip()
    if row.startswith('|'):
        row = row[1:]
    if row.endswith('|') and not row.endswith('\\|'):
        row = row[:-1]
    cells, cell, in_code = [], '', False
    for c in row:
        if c == '`':
            in_code = not in_code
        if c == '|' and not in_code:
            cells.append(cell.strip())
            cell = ''
        else:
            cell += c
    cells.append(cell.strip())
    return cells


def render_table(rows):
    """A table as a tagged list: the first column is the tag, the last the text, and the columns
    between become "Header: value." notes (empty and "—" cells left out). Wide tables do not fit
    a terminal's page; this does."""
    header = table_cells(rows[0])
    out = []
    for row in rows[2:]:
        cells = table_cells(row)
        cells += [''] * (len(header) - len(cells))
        out += ['.TP', line(inline(cells[0]) or '\\&')]
        text = inline(cells[-1]) if len(header) > 1 else ''
        notes = ['%s: %s.' % (escape(name), inline(value))
                 for name, value in zip(header[1:-1], cells[1:len(header) - 1])
                 if value and value not in ('—', '-')]
        body = ' '.join(([text[0].upper() + text[1:] + ('' if text.endswith('.') else '.')]
                         if text else []) + notes)
        out.append(line(body) if body else '\\&')
    return out


def render_list(items):
    """Nested bullet and numbered lists: items are (indent, marker, text)."""
    out = []
    indents = []  # indent of each open level
    for indent, marker, text in items:
        while indents and indent < indents[-1]:
            indents.pop()
            out.append('.RE')
        if not indents or indent > indents[-1]:
            if indents:
                out.append('.RS')
            indents.append(indent)
        tag = '\\(bu' if marker in '-*+' else quoted(marker)
        out += ['.IP %s %d' % (tag, 2 if marker in '-*+' else 4), line(inline(text))]
    out += ['.RE'] * (len(indents) - 1)
    return out


def markdown_sections(markdown, top_name=None):
    """Roff for a Markdown text whose first line is a heading. That heading becomes a section
    named `top_name` (or its own text in capitals); under a level-1 heading the level-2 headings
    become sections too; deeper headings become subsections."""
    lines = markdown.split('\n')
    first = HEADING.match(lines[0]) if lines else None
    if not first:
        raise ManPageError('the Markdown text must start with a heading')
    top_level = len(first.group(1))
    out = ['.SH ' + quoted(escape(top_name or first.group(2).upper()))]
    i = 1
    while i < len(lines):
        text = lines[i]
        if not text.strip():
            i += 1
            continue
        heading = HEADING.match(text)
        if heading:
            level, title = len(heading.group(1)), heading.group(2)
            if top_level == 1 and level == 2:
                out.append('.SH ' + quoted(escape(title.upper())))
            else:
                out.append('.SS ' + quoted(escape(title)))
            i += 1
        elif FENCE.match(text):
            fence = FENCE.match(text).group(1)
            i += 1
            out += ['.PP', '.RS 4', '.nf']
            while i < len(lines) and not lines[i].strip().startswith(fence):
                out.append(line(escape(lines[i], code=True)))
                i += 1
            if i == len(lines):
                raise ManPageError('a code block is not closed')
            out += ['.fi', '.RE']
            i += 1
        elif text.lstrip().startswith('|') and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1]):
            rows = []
            while i < len(lines) and lines[i].lstrip().startswith('|'):
                rows.append(lines[i])
                i += 1
            out += render_table(rows)
        elif LIST_ITEM.match(text):
            items = []
            while i < len(lines) and lines[i].strip() and not HEADING.match(lines[i]):
                item = LIST_ITEM.match(lines[i])
                if item:
                    items.append((len(item.group(1)), item.group(2), item.group(3)))
                else:  # a continuation line of the item before
                    indent, marker, body = items[-1]
                    items[-1] = (indent, marker, body + ' ' + lines[i].strip())
                i += 1
            out.append('.PP')
            out += render_list(items)
        else:
            paragraph = []
            while (i < len(lines) and lines[i].strip() and not HEADING.match(lines[i])
                   and not FENCE.match(lines[i]) and not LIST_ITEM.match(lines[i])
                   and not lines[i].lstrip().startswith('|')):
                paragraph.append(lines[i].strip())
                i += 1
            out += ['.PP', line(inline(' '.join(paragraph)))]
    return out


def markdown_source(spec):
    """`FILE`, `FILE=SECTION`, `FILE#Heading` or `FILE#Heading=SECTION`: a whole document, or
    the part of it under one heading (up to the next heading of the same or a higher level)."""
    spec, _, name = spec.partition('=')
    path, _, heading = spec.partition('#')
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if not heading:
        return '\n'.join(lines), name or None
    for start, text in enumerate(lines):
        m = HEADING.match(text)
        if m and m.group(2) == heading:
            level = len(m.group(1))
            end = start + 1
            in_code = False
            while end < len(lines):
                if FENCE.match(lines[end]):
                    in_code = not in_code
                other = None if in_code else HEADING.match(lines[end])
                if other and len(other.group(1)) <= level:
                    break
                end += 1
            return '\n'.join(lines[start:end]), name or None
    raise ManPageError('%s has no heading "%s"' % (path, heading))


# ---------------------------------------------------------------------------------------------
# --help output (CLI11's layout)

ENTRY = re.compile(r'^  (\S.*?)(?:\s{2,}(\S.*))?$')
OPTION = re.compile(r'^(?P<names>-[^\s]+)(?: (?P<type>[A-Z][A-Z0-9_]*)'
                    r'(?::(?P<check>[A-Z]+ in \[[^\]]*\]|[^\s=]+))?(?:=(?P<default>\S+))?)?'
                    r'(?P<rest>.*)$')


def parse_help(text):
    """The description, the usage line and the blocks ("Options", "Subcommands") of a --help
    text, each block a list of (left column, description)."""
    lines = text.rstrip('\n').split('\n')
    usage_at = next((i for i, l in enumerate(lines) if l.startswith('Usage: ')), None)
    if usage_at is None:
        raise ManPageError('the --help output has no "Usage:" line')
    description = ' '.join(l.strip() for l in lines[:usage_at] if l.strip())
    blocks, current = {}, None
    for l in lines[usage_at + 1:]:
        if not l.strip():
            continue
        if re.match(r'^\S.*:$', l):
            current = blocks.setdefault(l[:-1], [])
        elif current is None:
            raise ManPageError('unexpected --help line: ' + l)
        elif l.startswith('   '):  # the description of the entry above, on a line of its own
            if not current:
                raise ManPageError('unexpected --help line: ' + l)
            left, desc = current[-1]
            current[-1] = (left, (desc + ' ' if desc else '') + l.strip())
        else:
            m = ENTRY.match(l)
            if not m:
                raise ManPageError('unexpected --help line: ' + l)
            current.append((m.group(1).strip(), m.group(2) or ''))
    return description, lines[usage_at][len('Usage: '):], blocks


def render_option(left, description):
    m = OPTION.match(left)
    if not m:
        raise ManPageError('not an option: ' + left)
    tag = ', '.join('\\fB%s\\fR' % escape(n, code=True) for n in m.group('names').split(','))
    if m.group('type'):
        tag += ' \\fI%s\\fR' % escape(m.group('type'))
    notes = []
    rest = m.group('rest')
    if m.group('check'):
        bounds = re.match(r'^\w+ in \[(\S+) - (\S+)\]$', m.group('check').strip())
        notes.append('Allowed: %s to %s.' % bounds.groups() if bounds
                     else 'Allowed: %s.' % escape(m.group('check').strip()))
    if m.group('default'):
        notes.append('Default: %s.' % escape(m.group('default'), code=True))
    if re.search(r'(^| )\.\.\.( |$)', rest):
        notes.append('May be given more than once.')
        rest = re.sub(r'(^| )\.\.\.( |$)', ' ', rest)
    env = re.search(r'\(Env:(\S+)\)', rest)
    if env:
        notes.append('Environment variable: \\fB%s\\fR.' % escape(env.group(1), code=True))
        rest = rest.replace(env.group(0), ' ')
    for word, names in re.findall(r'(Needs|Excludes): ((?:-\S+ ?)+)', rest):
        notes.append('%s %s.' % (word, ', '.join('\\fB%s\\fR' % escape(n, code=True) for n in names.split())))
        rest = rest.replace('%s: %s' % (word, names), ' ')
    if rest.strip():
        notes.append(escape(rest.strip()))
    text = description.strip()
    if text and not text.endswith('.'):
        text += '.'
    return ['.TP', line(tag), line(' '.join(([inline(text)] if text else []) + notes))]


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise ManPageError('%s exited with status %d: %s' % (' '.join(argv), result.returncode, result.stderr))
    return result.stdout


def program_sections(program, subcommands):
    """NAME, SYNOPSIS, DESCRIPTION, OPTIONS and COMMANDS (with each subcommand's options), and
    the program's name and version."""
    version_line = run([program, '--version']).strip()
    name, _, version = version_line.partition(' ')
    if not version:
        raise ManPageError('--version printed "%s", not "NAME VERSION"' % version_line)
    description, usage, blocks = parse_help(run([program, '--help']))
    summary = description.split(' - ', 1)[-1]
    out = ['.SH NAME', line('%s \\- %s' % (escape(name, code=True), escape(summary))),
           '.SH SYNOPSIS']
    synopses = [usage]
    sub_blocks = {}
    for sub in subcommands:
        _, sub_usage, sub_blocks[sub] = parse_help(run([program, sub, '--help']))
        synopses.append(sub_usage)
    for i, synopsis in enumerate(synopses):
        command, _, arguments = synopsis.partition(' [')
        if i:
            out.append('.br')
        out.append(line('\\fB%s\\fR%s' % (escape(command, code=True),
                                         ' ' + escape('[' + arguments, code=True) if arguments else '')))
    out += ['.SH DESCRIPTION', line(inline(description + ('' if description.endswith('.') else '.')))]
    for block, entries in blocks.items():
        if block == 'Options':
            out.append('.SH OPTIONS')
            for left, desc in entries:
                out += render_option(left, desc)
        elif block == 'Subcommands':
            out.append('.SH COMMANDS')
            for left, desc in entries:
                out += ['.TP', line('\\fB%s\\fR' % escape(left, code=True)), line(inline(desc))]
        else:
            raise ManPageError('unknown --help block "%s"' % block)
    for sub, blocks_of_sub in sub_blocks.items():
        for block, entries in blocks_of_sub.items():
            if block != 'Options':
                raise ManPageError('unknown --help block "%s" of %s' % (block, sub))
            out.append('.SH ' + quoted(escape(sub.upper()) + ' OPTIONS'))
            for left, desc in entries:
                if left.split(' ')[0] != '-h,--help':
                    out += render_option(left, desc)
    return name, version, out


def man_page(program, subcommands, markdown_specs, see_also, section='1'):
    name, version, out = program_sections(program, subcommands)
    for spec in markdown_specs:
        text, section_name = markdown_source(spec)
        out += markdown_sections(text, section_name)
    if see_also:
        out += ['.SH "SEE ALSO"', line(', '.join(
            '\\fB%s\\fR(%s)' % (escape(ref.split('(')[0], code=True), ref.split('(')[1].rstrip(')'))
            if '(' in ref else escape(ref) for ref in see_also))]
    header = ['.\\" Generated from %s --help and the project\'s docs; do not edit.' % name,
              '.TH %s %s "" %s "User Commands"' % (escape(name.upper(), code=True), section,
                                                   quoted(escape('%s %s' % (name, version), code=True))),
              # Paths, URLs and variable names read better left-aligned and unbroken.
              '.nh', '.ad l']
    return '\n'.join(header + out) + '\n'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--program', required=True, help='the built program')
    parser.add_argument('--subcommand', action='append', default=[],
                        help="a subcommand whose options the page lists too")
    parser.add_argument('--markdown', action='append', default=[],
                        help='FILE[#Heading][=SECTION]: a document or one part of it')
    parser.add_argument('--see-also', action='append', default=[], help='e.g. vantrel-host(1)')
    parser.add_argument('--output', required=True, help='the page; gzip-compressed when it ends in .gz')
    args = parser.parse_args()
    try:
        page = man_page(args.program, args.subcommand, args.markdown, args.see_also)
    except (ManPageError, OSError, subprocess.SubprocessError) as e:
        sys.exit('make_man_page.py: %s' % e)
    data = page.encode('ascii')
    if args.output.endswith('.gz'):
        # No name and no time stamp in the header: the same page gives the same bytes.
        with open(args.output, 'wb') as raw, gzip.GzipFile(filename='', mode='wb', fileobj=raw,
                                                          compresslevel=9, mtime=0) as f:
            f.write(data)
    else:
        with open(args.output, 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
