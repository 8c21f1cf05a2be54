"""Asynchronous client for the Marlune document database."""

__version__ = "0.1.0"

# The native module is installed under its own top-level name; this package
# only re-exports it, so both import paths give the very same objects.
import _marlune_client
from _marlune_client import (
    ChatStreamReceiver,
    Client,
    HealthStatus,
    RateLimitError,
    RateLimitInfo,
    SerializationFormat,
    SubscriptionReceiver,
    WebSocketClient,
    extract_record_id,
    parse_health_status,
)

__all__ = [
    "Client",
    "WebSocketClient",
    "SubscriptionReceiver",
    "ChatStreamReceiver",
    "RateLimitInfo",
    "SerializationFormat",
    "HealthStatus",
    "RateLimitError",
    "extract_record_id",
    "parse_health_status",
]
