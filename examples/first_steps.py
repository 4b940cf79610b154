"""First steps with ravik: read a sample document, then see what a broken one reports.

Run with `make run`, or with ravik installed: python examples/first_steps.py
"""

from pathlib import Path

import ravik

HERE = Path(__file__).resolve().parent


def line_and_column(data: bytes, offset: int) -> tuple[int, int]:
    """1-based line and column (in characters) of a byte offset into UTF-8 `data`."""
    before = data[:offset]
    line_start = before.rfind(b"\n") + 1
    line = before.count(b"\n") + 1
    column = len(before[line_start:].decode("utf-8", errors="replace")) + 1
    return line, column


def show_sample(path: Path) -> None:
    doc = ravik.read_file(str(path))
    print(f"{path.name}: valid={doc.is_valid} error={doc.error!r}")
    root = doc.root
    print(f"  {doc!r}")
    print(f"  root is {root.type.name} with keys {root.keys()}")
    print(f"  root['shelves'] -> {root['shelves']!r}")  # a handle shows its type and a preview
    print(f"  library={root['library'].get_str()!r} version={root['version'].get_num()}"
          f" stable={root['stable'].get_bool()} maintainers is null: {root['maintainers'].is_null}")

    for shelf in root["shelves"].values():  # values() walks the array once
        print(f"  shelf {shelf['name'].get_str()!r}:")
        for book in shelf["books"].values():
            tags = [tag.get_str() for tag in book["tags"].values()]
            print(f"    {book['year'].get_int():>5}  {book['title'].get_str()}  tags={tags}")

    for pointer in ["/shelves/0/books/1/title", "/a~1b", "/shelves/1/books/0/year"]:
        value = root.pointer(pointer)
        shown = value.get_str() if value.type == ravik.STRING else value.get_num()
        print(f"  pointer {pointer!r} -> {shown!r}")
    try:
        root.pointer("/shelves/2")
    except RuntimeError as error:
        print(f"  pointer '/shelves/2' -> RuntimeError: {error}")
    try:
        root["publisher"]
    except KeyError as error:
        print(f"  root['publisher'] -> KeyError: {error.args[0]}")


def show_broken(path: Path) -> None:
    data = path.read_bytes()
    doc = ravik.parse(data)
    print(f"{path.name}: valid={doc.is_valid}")
    print(f"  error:  {doc.error}")
    line, column = line_and_column(data, doc.error_offset)
    print(f"  offset: byte {doc.error_offset} = line {line}, column {column}")
    text_line = data.decode("utf-8").splitlines()[line - 1]
    print(f"  {line:>4} | {text_line}")
    print(f"       | {' ' * (column - 1)}^")
    try:
        doc.root
    except RuntimeError as error:
        print(f"  reading root -> RuntimeError: {error}")


def main() -> None:
    show_sample(HERE / "sample.json")
    print()
    show_broken(HERE / "broken.json")


if __name__ == "__main__":
    main()
