"""Marlune client quickstart."""

import marlune_client
from marlune_client import _marlune_client

print("loaded", _marlune_client.__name__, "from", marlune_client.__name__)
