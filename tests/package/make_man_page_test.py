"""make_man_page.py against a stand-in program whose --help has the layout of the real ones and a
Markdown text with every construct the docs use; the pages are typeset by man, as a reader (and
lintian) sees them."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'packaging', 'man'))
import make_man_page  # noqa: E402

HELP = '''\
Demo server - serves demos to everybody
Usage: demo-server [OPTIONS] [SUBCOMMAND]

Options:
  -h,--help                   Print help
  --port PORT=8080 (Env:DEMO_PORT)
                              TCP port (0: any free port)
  --lifetime SECONDS:UINT in [1 - 3600]=60 (Env:DEMO_LIFETIME)
                              Lifetime in seconds
  --cert FILE Needs: --key    PEM certificate
  --url URL ...               Relay URL, e.g. turn:relay.example.net:3478
  -q,--quiet                  Quiet mode - only warnings

Subcommands:
  run                         Run the demo
'''

RUN_HELP = '''\
Run the demo
Usage: demo-server run [OPTIONS]

Options:
  -h,--help                   Print help
  -s,--server SERVER=ws://localhost:8080/ws
                              Server URL
'''

MARKDOWN = '''\
# Configuring the demo

Intro with `--port` and [a link](other.md#part) and [the web](https://example.net/x) — done.

## Keys

| Key | Type | Default | Environment variable | Meaning |
|---|---|---|---|---|
| `port` | integer | 8080 | `DEMO_PORT` | TCP port |
| `pipe` | string | `a|b` | — | a value with a bar |

1. first
2. second, with a list:
   - nested *one*,
     continued
   - nested two
3. third

### Example

```sh
.hidden line starting with a dot
printf '%s\\n' "back\\slash" --flag
# not a heading
```

## Logging

Text after the code.
'''


def typeset(page_path):
    """The page as man shows it on an 80-column terminal, and groff's warnings."""
    env = dict(os.environ, MANWIDTH='80', LC_ALL='C.UTF-8')
    text = subprocess.run(['man', '-l', page_path], capture_output=True, text=True, env=env, check=True).stdout
    warnings = subprocess.run(['man', '--warnings', '-E', 'UTF-8', '-l', '-Tutf8', '-Z', page_path],
                              capture_output=True, text=True, env=env).stderr
    return text, warnings


class ManPageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        for name, text in (('help.txt', HELP), ('run-help.txt', RUN_HELP), ('doc.md', MARKDOWN)):
            with open(self.path(name), 'w', encoding='utf-8') as f:
                f.write(text)
        self.program = self.path('demo-server')
        with open(self.program, 'w') as f:
            f.write(textwrap.dedent('''\
                #!/bin/sh
                case "$*" in
                  --version) echo "demo-server 1.2.3" ;;
                  --help) cat "%s" ;;
                  "run --help") cat "%s" ;;
                  *) echo "unexpected: $*" >&2; exit 2 ;;
                esac
                ''' % (self.path('help.txt'), self.path('run-help.txt'))))
        os.chmod(self.program, 0o755)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write_page(self, markdown=(), output='demo-server.1.gz'):
        page = make_man_page.man_page(self.program, ['run'], list(markdown), ['demo-client(1)'])
        with open(self.path(output), 'w', encoding='ascii') as f:
            f.write(page)
        return self.path(output)

    def test_options_come_from_help_with_their_defaults_ranges_and_variables(self):
        text, warnings = typeset(self.write_page())
        self.assertEqual(warnings, '')
        for expected in [
            'demo-server - serves demos to everybody',  # NAME from the first line
            'demo-server run [OPTIONS]',                 # a synopsis per subcommand
            '--port PORT\n              TCP port (0: any free port). Default: 8080. Environment\n'
            '              variable: DEMO_PORT.',
            'Lifetime in seconds. Allowed: 1 to 3600. Default: 60.\n              Environment variable: DEMO_LIFETIME.',
            '--cert FILE\n              PEM certificate. Needs --key.',
            'Relay URL, e.g. turn:relay.example.net:3478. May be given more\n              than once.',
            '-q, --quiet',
            'RUN OPTIONS',
            'Server URL. Default: ws://localhost:8080/ws.',
            'demo-client(1)',
            'demo-server 1.2.3',
        ]:
            self.assertIn(expected, text)
        self.assertNotIn('Print help.\n\n       -s', text, "a subcommand's own --help is left out")

    def test_markdown_constructs_survive_typesetting(self):
        text, warnings = typeset(self.write_page([self.path('doc.md') + '=CONFIGURATION']))
        self.assertEqual(warnings, '')
        for expected in [
            'CONFIGURATION\n       Intro with --port and a link and the web <https://example.net/x> \u2014\n       done.',
            'KEYS\n       port   TCP port. Type: integer. Default: 8080. Environment variable:\n'
            '              DEMO_PORT.',
            'pipe   A value with a bar. Type: string. Default: a|b.\n',  # the "—" cell is left out
            '1.  first',
            '\u2022 nested one, continued',
            '3.  third',
            '   Example\n',
            '.hidden line starting with a dot\n',
            "printf '%s\\n' \"back\\slash\" --flag\n",
            '# not a heading\n',
            'LOGGING\n       Text after the code.',
        ]:
            self.assertIn(expected, text)

    def test_one_part_of_a_document_ends_at_the_next_heading_of_its_level(self):
        text, _ = typeset(self.write_page([self.path('doc.md') + '#Keys=SETTINGS']))
        self.assertIn('SETTINGS\n       port', text)
        self.assertIn('.hidden line', text)       # its subsection, and a "#" inside code
        self.assertNotIn('LOGGING', text)
        self.assertNotIn('Intro', text)

    def test_refuses_what_it_cannot_read(self):
        cases = [
            ('a missing heading', lambda: make_man_page.markdown_source(self.path('doc.md') + '#Nowhere')),
            ('help without a usage line', lambda: make_man_page.parse_help('Just text\n')),
            ('an unknown help layout', lambda: make_man_page.parse_help('Usage: x\n\nOptions:\n\tbad\n')),
            ('a program that fails', lambda: make_man_page.man_page(self.program, ['missing'], [], [])),
            ('an unclosed code block', lambda: make_man_page.markdown_sections('# T\n\n```\ncode\n')),
        ]
        for name, call in cases:
            with self.subTest(name), self.assertRaises(make_man_page.ManPageError):
                call()

    def test_compressed_pages_are_the_same_bytes_every_time(self):
        outputs = []
        for name in ('a.1.gz', 'b.1.gz'):
            subprocess.run([sys.executable, make_man_page.__file__, '--program', self.program,
                            '--output', self.path(name)], check=True)
            with open(self.path(name), 'rb') as f:
                outputs.append(f.read())
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0][:2], b'\x1f\x8b')


if __name__ == '__main__':
    unittest.main()
