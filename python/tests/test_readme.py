"""The README's example runs as written, against the simulator build."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_example(tmp_path):
    section = README.read_text(encoding="utf-8").split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    assert len(example.strip().splitlines()) <= 12
    env = dict(os.environ, HOME=str(tmp_path))
    env.pop("ZEL_FILTER_CONFIG", None)
    # As the README sets them: the shipped library, and the simulator build beside it.
    env["ZEL_FILTER_SIM_LIBRARY"] = env["ZEL_FILTER_LIBRARY"]
    env["ZEL_FILTER_LIBRARY"] = env["ZEL_FILTER_SHIPPED_LIBRARY"]
    run = subprocess.run([sys.executable, "-c", example], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "0 ZEL(LRGB) 7",
        "1 ZEL(NB) 5",
        "at position 5",
        "firmware 3.1.0 serial 123456789ABCDEF1",
        "filter Filter 6",
    ]
