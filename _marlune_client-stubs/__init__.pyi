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

    # Records
    def insert(
        self,
        collection: str,
        record: dict[str, Any],
        ttl: str | None = None,
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]: ...
    def update(
        self,
        collection: str,
        id: str,
        updates: dict[str, Any],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]: ...
    def upsert(
        self, collection: str, id: str, record: dict[str, Any], bypass_ripple: bool | None
    ) -> Future[dict[str, Any]]: ...
    def delete(
        self, collection: str, id: str, bypass_ripple: bool | None = None, transaction_id: str | None = None
    ) -> Future[None]: ...
    def update_with_action(
        self, collection: str, id: str, action: str, field: str, value: Any = None
    ) -> Future[dict[str, Any]]: ...
    def update_with_action_sequence(
        self, collection: str, id: str, actions: Sequence[tuple[str, str, Any]]
    ) -> Future[dict[str, Any]]: ...
    def restore_deleted(self, collection: str, id: str) -> Future[bool]: ...

    # Reads
    def find_by_id(
        self, collection: str, id: str, bypass_ripple: bool | None = None, transaction_id: str | None = None
    ) -> Future[dict[str, Any]]: ...
    def find_by_id_with_projection(
        self,
        collection: str,
        id: str,
        select_fields: Sequence[str] | None = None,
        exclude_fields: Sequence[str] | None = None,
    ) -> Future[dict[str, Any]]: ...
    def find(
        self,
        collection: str,
        query: dict[str, Any] | None = None,
        limit: int | None = None,
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]: ...
    def find_one(self, collection: str, field: str, value: Any) -> Future[dict[str, Any] | None]: ...
    def find_all(self, collection: str, limit: int) -> Future[list[dict[str, Any]]]: ...
    def paginate(self, collection: str, page: int, page_size: int) -> Future[list[dict[str, Any]]]: ...
    def count_documents(self, collection: str) -> Future[int]: ...
    def exists(self, collection: str, id: str) -> Future[bool]: ...

    # Batches
    def batch_insert(
        self,
        collection: str,
        records: Sequence[dict[str, Any]],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]: ...
    def batch_update(
        self,
        collection: str,
        updates: Sequence[tuple[str, dict[str, Any]]],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]: ...
    def batch_delete(
        self,
        collection: str,
        ids: Sequence[str],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[int]: ...

    # Collections and schemas
    def list_collections(self) -> Future[list[str]]: ...
    def list_user_collections(self) -> Future[list[str]]: ...
    def collection_exists(self, collection: str) -> Future[bool]: ...
    def create_collection(self, collection: str, schema: dict[str, Any] | None = None) -> Future[None]: ...
    def delete_collection(self, collection: str) -> Future[None]: ...
    def restore_collection(self, collection: str) -> Future[int]: ...
    def get_collection(self, collection: str) -> Future[dict[str, Any]]: ...
    def get_schema(self, collection: str) -> Future[dict[str, Any]]: ...

    # Search
    def search(
        self,
        collection: str,
        query: str,
        language: str | None = None,
        case_sensitive: bool | None = None,
        fuzzy: bool | None = None,
        min_score: float | None = None,
        fields: str | None = None,
        weights: str | None = None,
        enable_stemming: bool | None = None,
        boost_exact: bool | None = None,
        max_edit_distance: int | None = None,
        vector: Sequence[float] | None = None,
        vector_field: str | None = None,
        vector_metric: str | None = None,
        vector_k: int | None = None,
        vector_threshold: float | None = None,
        text_weight: float | None = None,
        vector_weight: float | None = None,
        bypass_ripple: bool | None = None,
        bypass_cache: bool | None = None,
        limit: int | None = None,
        select_fields: Sequence[str] | None = None,
        exclude_fields: Sequence[str] | None = None,
        filters: dict[str, Any] | None = None,
    ) -> Future[dict[str, Any]]: ...
    def text_search(self, collection: str, query_text: str, limit: int) -> Future[list[dict[str, Any]]]: ...
    def hybrid_search(
        self, collection: str, query_text: str, query_vector: Sequence[float], limit: int
    ) -> Future[list[dict[str, Any]]]: ...
    def distinct_values(
        self,
        collection: str,
        field: str,
        filter: dict[str, Any] | None = None,
        bypass_ripple: bool | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]: ...

    # Health (never raises)
    def health(self) -> Future[bool]: ...
    def health_status(self) -> Future[HealthStatus]: ...

    # Key-value store
    def kv_set(self, key: str, value: dict[str, Any], ttl: str | None = None) -> Future[None]: ...
    # {"value": <the stored value as compact JSON text>}, or None for a missing key
    def kv_get(self, key: str) -> Future[dict[str, str] | None]: ...
    def kv_delete(self, key: str) -> Future[None]: ...
    def kv_exists(self, key: str) -> Future[bool]: ...
    def kv_clear(self) -> Future[None]: ...
    def kv_find(self, pattern: str | None = None, include_expired: bool = False) -> Future[list[Any]]: ...
    def kv_query(self, pattern: str | None = None, include_expired: bool = False) -> Future[list[Any]]: ...
    def kv_batch_get(self, keys: Sequence[str]) -> Future[list[dict[str, Any]]]: ...
    # entries: {"key": str, "value": dict, "ttl": int (seconds, optional, the same for every entry)}
    def kv_batch_set(self, entries: Sequence[dict[str, Any]]) -> Future[list[tuple[str, bool]]]: ...
    def kv_batch_delete(self, keys: Sequence[str]) -> Future[list[tuple[str, bool]]]: ...
    def kv_link(self, key: str, collection: str, document_id: str) -> Future[Any]: ...
    def kv_unlink(self, key: str, collection: str, document_id: str) -> Future[Any]: ...
    def kv_get_links(self, key: str) -> Future[Any]: ...

    # Transactions
    def begin_transaction(self, isolation_level: str = "ReadCommitted") -> Future[str]: ...
    # {"state": str, "operations_count": int}, each only when the server reports it
    def get_transaction_status(self, transaction_id: str) -> Future[dict[str, str | int]]: ...
    def commit_transaction(self, transaction_id: str) -> Future[None]: ...
    def rollback_transaction(self, transaction_id: str) -> Future[None]: ...
    def create_savepoint(self, transaction_id: str, name: str) -> Future[None]: ...
    def rollback_to_savepoint(self, transaction_id: str, name: str) -> Future[None]: ...
    def release_savepoint(self, transaction_id: str, name: str) -> Future[None]: ...

    # Subscriptions
    # Resolves once the server accepted the stream; the receiver yields its notifications.
    def subscribe_sse(
        self, collection: str, filter_field: str | None = None, filter_value: str | None = None
    ) -> Future[SubscriptionReceiver]: ...

    # Tokens
    def refresh_token(self) -> Future[str]: ...
    def clear_token_cache(self) -> Future[None]: ...

    # WebSocket
    def websocket(self, ws_url: str) -> Future[WebSocketClient]: ...

@final
class WebSocketClient:
    """Python wrapper for WebSocket Client"""

    def find_all(self, collection: str) -> Future[list[dict[str, Any]]]: ...
    def subscribe(
        self, collection: str, filter_field: str | None = None, filter_value: str | None = None
    ) -> Future[SubscriptionReceiver]: ...
    def ws_unsubscribe(self, collection: str) -> Future[None]: ...
    def chat_send(
        self,
        chat_id: str,
        message: str,
        client_tools: Sequence[tuple[str, str, Any]] | None = None,
        max_iterations: int | None = None,
        confirm_tools: Sequence[str] | None = None,
        exclude_tools: Sequence[str] | None = None,
    ) -> Future[ChatStreamReceiver]: ...
    def register_client_tools(self, chat_id: str, tools: Sequence[tuple[str, str, Any]]) -> Future[None]: ...
    def send_tool_result(
        self, chat_id: str, call_id: str, success: bool, result: Any = None, error: str | None = None
    ) -> Future[None]: ...
    def cancel_chat(self, chat_id: str) -> Future[None]: ...
    def close(self) -> Future[None]: ...
    def raw_completion(
        self,
        system_prompt: str,
        message: str,
        provider: str | None = None,
        model: str | None = None,
        max_tokens: int | None = None,
    ) -> Future[dict[str, str]]: ...
    def ws_insert(self, collection: str, record: dict[str, Any], bypass_ripple: bool | None = None) -> Future[Any]: ...
    def ws_query(
        self,
        collection: str,
        filter: dict[str, Any] | None = None,
        sort: dict[str, Any] | None = None,
        limit: int | None = None,
        skip: int | None = None,
    ) -> Future[Any]: ...
    def ws_find_by_id(self, collection: str, id: str) -> Future[Any]: ...
    def ws_update(
        self, collection: str, id: str, record: dict[str, Any], bypass_ripple: bool | None = None
    ) -> Future[Any]: ...
    def ws_delete(self, collection: str, id: str, bypass_ripple: bool | None = None) -> Future[Any]: ...
    def ws_batch_insert(
        self, collection: str, records: list[dict[str, Any]], bypass_ripple: bool | None = None
    ) -> Future[Any]: ...
    def ws_batch_delete(self, collection: str, ids: Sequence[str], bypass_ripple: bool | None = None) -> Future[Any]: ...
    def ws_batch_update(
        self, collection: str, updates: Sequence[tuple[str, dict[str, Any]]], bypass_ripple: bool | None = None
    ) -> Future[Any]: ...
    def ws_text_search(
        self, collection: str, query: str, fields: Sequence[str] | None = None, limit: int | None = None
    ) -> Future[Any]: ...
    def ws_distinct_values(self, collection: str, field: str, filter: dict[str, Any] | None = None) -> Future[Any]: ...
    def ws_update_with_action(
        self, collection: str, id: str, action: str, field: str, value: Any = None
    ) -> Future[Any]: ...
    def ws_create_collection(self, name: str, schema: dict[str, Any] | None = None) -> Future[Any]: ...
    def ws_list_collections(self) -> Future[Any]: ...
    def ws_delete_collection(self, name: str) -> Future[Any]: ...

@final
class SubscriptionReceiver:
    """Python wrapper for subscription receiver"""

    # {"collection": str, "event": str, "record_ids": list[str], "timestamp": str} and, when the
    # notification carries them, "records"; None once the subscription has ended.
    def recv(self) -> Future[dict[str, Any] | None]: ...

@final
class ChatStreamReceiver:
    """Python wrapper for chat stream receiver"""

    def recv(self) -> Future[dict[str, Any] | None]: ...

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
