"""Asynchronous client for the Marlune document database."""

from . import _marlune_client
from ._marlune_client import *  # noqa: F401,F403

__all__ = list(getattr(_marlune_client, "__all__", []))
