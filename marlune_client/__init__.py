"""Asynchronous client for the Marlune document database."""

from . import _marlune_client
from ._marlune_client import (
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
