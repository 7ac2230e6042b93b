import json

import pytest

from kavo.config import clear_config, load_config


@pytest.fixture
def config_section(tmp_path):
    """Loads a configuration whose "dataset" section is the one given, cleared after the test."""
    def load(section):
        path = tmp_path / "kavo.json"
        path.write_text(json.dumps({"dataset": section}))
        load_config(str(path))
    yield load
    clear_config()
