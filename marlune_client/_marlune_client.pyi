"""Type stubs of the native module. Awaitable methods return an asyncio future
of the calling thread's running event loop; the operation starts at the call."""

from asyncio import Future
from collections.abc import Sequence
from typing import Any, ClassVar, final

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

@final
class Client:
    """Python wrapper for marlune Client"""

    @staticmethod
    def new(
        base_url: str,
        api_key: str,
        should_retry: bool = True,
        max_retries: int = 3,
        timeout_secs: int = 30,
        format: SerializationFormat | None = None,
        schema_cache: bool = False,
        schema_cache_ttl_secs: int | None = None,
        schema_cache_max: int | None = None,
    ) -> Client: ...

    # Tokens
    def refresh_token(self) -> Future[str]: ...
    def clear_token_cache(self) -> Future[None]: ...

@final
class WebSocketClient:
    """Python wrapper for WebSocket Client"""

@final
class SubscriptionReceiver:
    """Python wrapper for subscription receiver"""

@final
class ChatStreamReceiver:
    """Python wrapper for chat stream receiver"""

@final
class RateLimitInfo:
    """Rate limit information from the server"""

    @property
    def limit(self) -> int: ...
    @property
    def remaining(self) -> int: ...
    @property
    def reset(self) -> int: ...
    def is_near_limit(self) -> bool: ...
    def is_exceeded(self) -> bool: ...
    def remaining_percentage(self) -> float: ...

@final
class SerializationFormat:
    """Serialization format for client-server communication"""

    Json: ClassVar[SerializationFormat]
    MessagePack: ClassVar[SerializationFormat]
    def __int__(self) -> int: ...

@final
class HealthStatus:
    @property
    def status(self) -> str: ...
    @property
    def detail(self) -> Any: ...
    @property
    def reachable(self) -> bool: ...
    @property
    def integrity_ok(self) -> bool: ...
    def to_dict(self) -> dict[str, bool | str]: ...

class RateLimitError(Exception):
    """Rate limit exceeded"""

    # (retry_after_secs,)
    args: tuple[int]

def extract_record_id(record: object, extra_candidates: Sequence[str] | None = None) -> str | None: ...
def parse_health_status(body: dict[str, Any]) -> HealthStatus: ...
