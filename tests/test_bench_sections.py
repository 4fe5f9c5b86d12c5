"""The marked sections of bench/RESULTS.md: a benchmark's writer replaces its
own section and keeps the rest of the file byte for byte, and the report of
bench/run.py --publish keeps every marked section the others wrote."""
import importlib.util
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = os.path.join(os.path.dirname(HERE), "bench", "sections.py")
RESULTS = os.path.join(os.path.dirname(HERE), "bench", "RESULTS.md")

pytestmark = pytest.mark.skipif(not os.path.exists(SECTIONS), reason="no bench/ in this tree")


@pytest.fixture(scope="module")
def sections():
    spec = importlib.util.spec_from_file_location("bench_sections", SECTIONS)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# A report part, two marked sections with text between them, and a section
# whose body holds another section's name.
OLD = ("# Benchmark\n\nold report, line ö ‖tA‖₁\n\n"
       "<!-- overhead -->\n## overhead\n| 1 | 2 |\n<!-- /overhead -->\n\n"
       "<!-- phi -->\n## phi\nsee <!-- overhead --> above\n\n<!-- /phi -->\n")


@pytest.mark.parametrize("name, body, expected", [
    ("overhead", ["## overhead again", "| 3 |"],
     OLD.replace("## overhead\n| 1 | 2 |", "## overhead again\n| 3 |")),
    ("lockstep", ["## lockstep", "| k |"],
     OLD + "\n<!-- lockstep -->\n## lockstep\n| k |\n<!-- /lockstep -->\n"),
])
def test_write_replaces_or_appends_one_section_and_keeps_the_rest(sections, tmp_path, name, body,
                                                                 expected):
    path = tmp_path / "RESULTS.md"
    path.write_text(OLD, encoding="utf-8")
    sections.write(name, sections.section(name, body), str(path))
    assert path.read_text(encoding="utf-8") == expected


def test_publish_regenerates_the_report_and_keeps_the_sections(sections, tmp_path):
    path = tmp_path / "RESULTS.md"
    path.write_text(OLD, encoding="utf-8")
    sections.publish("# Benchmark\n\nnew report\n", str(path))
    text = path.read_text(encoding="utf-8")
    assert text == ("# Benchmark\n\nnew report\n\n"
                    "<!-- overhead -->\n## overhead\n| 1 | 2 |\n<!-- /overhead -->\n\n"
                    "<!-- phi -->\n## phi\nsee <!-- overhead --> above\n\n<!-- /phi -->\n")
    # publishing again changes nothing but the report
    sections.publish("# Benchmark\n\nnewer report\n", str(path))
    assert path.read_text(encoding="utf-8") == text.replace("new report", "newer report")


@pytest.mark.skipif(not os.path.exists(RESULTS), reason="no bench/RESULTS.md")
def test_publish_on_a_copy_of_the_results_keeps_their_sections(sections, tmp_path):
    old = open(RESULTS, encoding="utf-8").read()
    path = tmp_path / "RESULTS.md"
    path.write_text(old, encoding="utf-8")
    sections.publish("# Benchmark\n", str(path))
    new = path.read_text(encoding="utf-8")
    for name in ("overhead", "phi", "lockstep"):
        begin, end = "<!-- %s -->" % name, "<!-- /%s -->" % name
        if begin in old:
            kept = old[old.index(begin):old.index(end) + len(end)]
            assert kept in new
    assert new.startswith("# Benchmark\n\n<!-- ")
