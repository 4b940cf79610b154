"""The committed constant-table headers are exactly what their generators produce."""

import importlib.util
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def load_generator(name: str = "gen_pow10_tables"):
    spec = importlib.util.spec_from_file_location(name, REPO / "tools" / f"{name}.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_header_equals_a_fresh_exact_computation() -> None:
    generator = load_generator()
    committed = (REPO / "core" / "tables" / "pow10_tables.h").read_text()
    assert committed == generator.render(), "core/tables/pow10_tables.h is stale: rerun tools/gen_pow10_tables.py"


def test_cached_powers_bracket_the_exact_power() -> None:
    # Independent of the generator's own rounding: |T * 2^B - 10^e| <= 2^(B-1).
    generator = load_generator()
    for e in range(generator.CACHED_MIN, generator.CACHED_MAX + 1):
        significand, binary_exp = generator.cached_power(e)
        assert 1 << 63 <= significand < 1 << 64
        if binary_exp >= 0:
            error = abs(significand * 2**binary_exp - 10**e) * 2
            bound = 2**binary_exp
        else:
            # Scale both sides by 2^-B (and 10^-e when negative) to stay in integers.
            scale = 10 ** max(-e, 0)
            error = abs(significand * scale - 10 ** max(e, 0) * 2 ** (-binary_exp)) * 2
            bound = scale
        assert error <= bound, e


def test_committed_utf8_tables_equal_their_generator() -> None:
    generator = load_generator("gen_utf8_tables")
    committed = (REPO / "core" / "tables" / "utf8_tables.h").read_text()
    assert committed == generator.render(), "core/tables/utf8_tables.h is stale: rerun tools/gen_utf8_tables.py"
