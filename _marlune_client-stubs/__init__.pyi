"""Type stubs of the native module. Awaitable methods return an asyncio future
of the calling thread's running event loop; the operation starts at the call."""

from asyncio import Future
from collections.abc import Callable, Sequence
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
    ) -> Client:
        """Creates a client for the server at base_url, authenticating with api_key. Nothing is sent until the first operation. format chooses the body format (MessagePack where the server accepts it by default).

        timeout_secs bounds each request's whole exchange (connecting, sending, the answer's last byte), not only the connection. A request that timed out is not repeated, and a write that timed out may already have been applied by the server. 0 makes every request fail at once.
        """

    # Records
    def insert(
        self,
        collection: str,
        record: dict[str, Any],
        ttl: str | None = None,
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]:
        """Inserts a record and returns it as the server stored it. ttl is a duration such as "30s" or "1d"."""
    def update(
        self,
        collection: str,
        id: str,
        updates: dict[str, Any],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]:
        """Writes the given fields into the record and returns the whole record after the update."""
    def upsert(
        self, collection: str, id: str, record: dict[str, Any], bypass_ripple: bool | None
    ) -> Future[dict[str, Any]]:
        """Updates the record; when the server has no record of that id, inserts the record under that id. bypass_ripple must be passed (None allowed)."""
    def delete(
        self, collection: str, id: str, bypass_ripple: bool | None = None, transaction_id: str | None = None
    ) -> Future[None]:
        """Deletes the record (it goes to the collection's trash)."""
    def update_with_action(
        self, collection: str, id: str, action: str, field: str, value: Any = None
    ) -> Future[dict[str, Any]]:
        """Applies one field action (increment, push, append, clear, ...) and returns the record after it."""
    def update_with_action_sequence(
        self, collection: str, id: str, actions: Sequence[tuple[str, str, Any]]
    ) -> Future[dict[str, Any]]:
        """Applies (action, field, value) tuples in order, all or nothing, and returns the record."""
    def restore_deleted(self, collection: str, id: str) -> Future[bool]:
        """Brings a deleted record back from the trash; True when it was restored."""

    # Reads
    def find_by_id(
        self, collection: str, id: str, bypass_ripple: bool | None = None, transaction_id: str | None = None
    ) -> Future[dict[str, Any]]:
        """The record of that id as a dict."""
    def find_by_id_with_projection(
        self,
        collection: str,
        id: str,
        select_fields: Sequence[str] | None = None,
        exclude_fields: Sequence[str] | None = None,
    ) -> Future[dict[str, Any]]:
        """The record of that id with only the selected fields, less the excluded ones."""
    # limit applies only when query is None; with a query dict, the dict's own
    # "limit" key does (and without one the server's default applies).
    def find(
        self,
        collection: str,
        query: dict[str, Any] | None = None,
        limit: int | None = None,
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]:
        """The records matching query (keys filter, sort, limit, skip, join, bypass_cache, select_fields, exclude_fields, bypass_ripple). The limit argument applies only without query; with query, its own limit key does."""
    def find_one(self, collection: str, field: str, value: Any) -> Future[dict[str, Any] | None]:
        """The first record whose field equals value, or None."""
    def find_all(self, collection: str, limit: int) -> Future[list[dict[str, Any]]]:
        """Up to limit whole records, as their JSON forms (keys sorted, date-times as text)."""
    def paginate(self, collection: str, page: int, page_size: int) -> Future[list[dict[str, Any]]]:
        """One page of page_size records; pages count from 1 (page 0 reads the first page)."""
    def count_documents(self, collection: str) -> Future[int]:
        """The number of records that one find of the whole collection returns (no limit is sent)."""
    def exists(self, collection: str, id: str) -> Future[bool]:
        """True when the record exists, False when the server answers that it does not."""

    # Batches. insert and update give one {"id": ...} dict per record the server
    # carried out and delete their number: records the server refused are left
    # out, not raised, so compare the count with what was sent.
    def batch_insert(
        self,
        collection: str,
        records: Sequence[dict[str, Any]],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]:
        """Inserts the records in one request; one {"id": ...} dict per record inserted."""
    def batch_update(
        self,
        collection: str,
        updates: Sequence[tuple[str, dict[str, Any]]],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[list[dict[str, Any]]]:
        """Applies (id, fields) pairs in one request; one {"id": ...} dict per record updated."""
    def batch_delete(
        self,
        collection: str,
        ids: Sequence[str],
        bypass_ripple: bool | None = None,
        transaction_id: str | None = None,
    ) -> Future[int]:
        """Deletes the records of those ids in one request; the number deleted."""

    # Collections and schemas
    def list_collections(self) -> Future[list[str]]:
        """Names of every collection, internal ones included, in the server's order."""
    def list_user_collections(self) -> Future[list[str]]:
        """Names of the collections, without the server's internal ones."""
    def collection_exists(self, collection: str) -> Future[bool]:
        """Whether a collection of exactly this name (case-sensitive) is listed."""
    def create_collection(self, collection: str, schema: dict[str, Any] | None = None) -> Future[None]:
        """Creates a collection with the schema dict, or with an empty schema when none is given."""
    def delete_collection(self, collection: str) -> Future[None]:
        """Deletes a collection (it goes to the trash)."""
    def restore_collection(self, collection: str) -> Future[int]:
        """Brings a collection and its trashed records back; returns how many records came back."""
    def get_collection(self, collection: str) -> Future[dict[str, Any]]:
        """The collection's metadata: {'analytics': ..., 'collection': <schema>}."""
    def get_schema(self, collection: str) -> Future[dict[str, Any]]:
        """The collection's schema as a dict (bypass_ripple, created_at, fields, last_modified, version)."""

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
    ) -> Future[dict[str, Any]]:
        """Full-text, vector or hybrid search. Options left out or None are not sent, except bypass_ripple, bypass_cache and limit, which go as null. Returns the whole response: {'execution_time_ms', 'results': [{'matched_fields', 'record', 'score'}], 'total'}."""
    def text_search(self, collection: str, query_text: str, limit: int) -> Future[list[dict[str, Any]]]:
        """Full-text search; returns the matching records only, each with its score under '_score'."""
    def hybrid_search(
        self, collection: str, query_text: str, query_vector: Sequence[float], limit: int
    ) -> Future[list[dict[str, Any]]]:
        """Text and vector search weighted half and half; returns the matching records only, each with its score under '_score'."""
    def distinct_values(
        self,
        collection: str,
        field: str,
        filter: dict[str, Any] | None = None,
        bypass_ripple: bool | None = None,
        bypass_cache: bool | None = None,
    ) -> Future[dict[str, Any]]:
        """The distinct values of a field: {'collection', 'count', 'field', 'values'}."""

    # Health
    def health(self) -> Future[bool]:
        """Whether the server answers its health route. Never raises: an unreachable server is False."""
    def health_status(self) -> Future[HealthStatus]:
        """The server's health as a HealthStatus. Never raises: an unreachable server gives reachable False and status 'unknown'."""

    # Key-value store
    def kv_set(self, key: str, value: dict[str, Any], ttl: str | None = None) -> Future[None]:
        """Set a key-value pair

        Args:
            key: The key
            value: The value as a dict
            ttl: Optional TTL duration (e.g., "30s", "5m", "1h")
        """
    # {"value": <the stored value as compact JSON text>}, or None for a missing key
    def kv_get(self, key: str) -> Future[dict[str, str] | None]:
        """Get a value by key"""
    def kv_delete(self, key: str) -> Future[None]:
        """Delete a key"""
    def kv_exists(self, key: str) -> Future[bool]:
        """Check if a key exists"""
    def kv_clear(self) -> Future[None]:
        """Clear the entire KV store (all keys in the namespace)."""
    def kv_find(self, pattern: str | None = None, include_expired: bool = False) -> Future[list[Any]]:
        """Query/find KV entries with pattern matching"""
    def kv_query(self, pattern: str | None = None, include_expired: bool = False) -> Future[list[Any]]:
        """Query KV store with pattern (alias for kv_find)"""
    def kv_batch_get(self, keys: Sequence[str]) -> Future[list[dict[str, Any]]]:
        """Batch get multiple keys

        Args:
            keys: List of keys to retrieve

        Returns:
            List of records corresponding to the keys
        """
    # entries: {"key": str, "value": dict, "ttl": int (seconds, optional, the same for every entry)}
    def kv_batch_set(self, entries: Sequence[dict[str, Any]]) -> Future[list[tuple[str, bool]]]:
        """Batch set multiple key-value pairs.
        The server applies one TTL to the whole batch, so every entry must give the same 'ttl' (or none).

        Args:
            entries: List of dicts with 'key', 'value', and optional 'ttl' fields
                     (ttl in seconds, the same for all entries)

        Returns:
            List of tuples [(key, was_set), ...]
        """
    def kv_batch_delete(self, keys: Sequence[str]) -> Future[list[tuple[str, bool]]]:
        """Batch delete multiple keys

        Args:
            keys: List of keys to delete

        Returns:
            List of tuples [(key, was_deleted), ...]
        """
    def kv_link(self, key: str, collection: str, document_id: str) -> Future[Any]:
        """Link a document to a KV key

        Args:
            key: The KV key
            collection: Collection containing the document
            document_id: ID of the document to link
        """
    def kv_unlink(self, key: str, collection: str, document_id: str) -> Future[Any]:
        """Unlink a document from a KV key

        Args:
            key: The KV key
            collection: Collection containing the document
            document_id: ID of the document to unlink
        """
    def kv_get_links(self, key: str) -> Future[Any]:
        """Get documents linked to a KV key

        Args:
            key: The KV key to get links for
        """

    # Transactions
    def begin_transaction(self, isolation_level: str = "ReadCommitted") -> Future[str]:
        """Begin a new transaction"""
    # {"state": str, "operations_count": int}, each only when the server reports it
    def get_transaction_status(self, transaction_id: str) -> Future[dict[str, str | int]]:
        """Get transaction status"""
    def commit_transaction(self, transaction_id: str) -> Future[None]:
        """Commit a transaction"""
    def rollback_transaction(self, transaction_id: str) -> Future[None]:
        """Rollback a transaction"""
    def create_savepoint(self, transaction_id: str, name: str) -> Future[None]:
        """Create a savepoint within a transaction. A later rollback_to_savepoint
        discards everything staged after it.
        """
    def rollback_to_savepoint(self, transaction_id: str, name: str) -> Future[None]:
        """Roll a transaction back to a savepoint, discarding writes staged after it."""
    def release_savepoint(self, transaction_id: str, name: str) -> Future[None]:
        """Release (forget) a savepoint. Staged work is unaffected."""

    # Subscriptions
    # Resolves once the server accepted the stream; the receiver yields its notifications.
    # Up to 256 unread notifications wait in the receiver; beyond that the stream
    # waits for recv() (nothing is dropped).
    def subscribe_sse(
        self, collection: str, filter_field: str | None = None, filter_value: str | None = None
    ) -> Future[SubscriptionReceiver]:
        """Subscribe to collection mutations via SSE (Server-Sent Events).
        Returns a receiver that yields mutation notification dicts.
        """
    # Goals, goal steps and goal templates: data is sent as JSON as given (a
    # value with no JSON form raises TypeError at the call); the reply comes
    # back as whatever JSON the server answered.
    def goal_create(self, data: dict[str, Any]) -> Future[Any]:
        """Create a new goal

        Args:
            data: Goal definition as a dict

        Returns:
            The created goal as a dict
        """
    def goal_list(self) -> Future[Any]:
        """List all goals

        Returns:
            A dict containing the list of goals
        """
    def goal_get(self, id: str) -> Future[Any]:
        """Get a goal by ID

        Args:
            id: Goal ID

        Returns:
            The goal as a dict
        """
    def goal_update(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Update an existing goal

        Args:
            id: Goal ID
            data: Fields to update as a dict

        Returns:
            The updated goal as a dict
        """
    def goal_delete(self, id: str) -> Future[None]:
        """Delete a goal by ID

        Args:
            id: Goal ID
        """
    def goal_search(self, query: str) -> Future[Any]:
        """Search goals by query string

        Args:
            query: Search text

        Returns:
            The matching goals
        """
    def goal_complete(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Mark a goal as complete

        Args:
            id: Goal ID
            data: Completion details as a dict

        Returns:
            The completed goal as a dict
        """
    def goal_approve(self, id: str) -> Future[Any]:
        """Approve a goal

        Args:
            id: Goal ID

        Returns:
            The approved goal as a dict
        """
    def goal_reject(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Reject a goal

        Args:
            id: Goal ID
            data: Rejection details as a dict (such as the reason)

        Returns:
            The rejected goal as a dict
        """
    def goal_step_start(self, id: str, step_index: int) -> Future[Any]:
        """Start a goal step

        Args:
            id: Goal ID
            step_index: Index of the step to start

        Returns:
            The goal as a dict
        """
    def goal_step_complete(self, id: str, step_index: int, data: dict[str, Any]) -> Future[Any]:
        """Complete a goal step

        Args:
            id: Goal ID
            step_index: Index of the step to complete
            data: Step result as a dict

        Returns:
            The goal as a dict
        """
    def goal_step_fail(self, id: str, step_index: int, data: dict[str, Any]) -> Future[Any]:
        """Fail a goal step

        Args:
            id: Goal ID
            step_index: Index of the step that failed
            data: Failure details as a dict

        Returns:
            The goal as a dict
        """
    def goal_template_create(self, data: dict[str, Any]) -> Future[Any]:
        """Create a new goal template

        Args:
            data: Template definition as a dict

        Returns:
            The created template as a dict
        """
    def goal_template_list(self) -> Future[Any]:
        """List all goal templates

        Returns:
            A dict containing the list of templates
        """
    def goal_template_get(self, id: str) -> Future[Any]:
        """Get a goal template by ID

        Args:
            id: Template ID

        Returns:
            The template as a dict
        """
    def goal_template_update(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Update an existing goal template

        Args:
            id: Template ID
            data: Fields to update as a dict

        Returns:
            The updated template as a dict
        """
    def goal_template_delete(self, id: str) -> Future[None]:
        """Delete a goal template by ID

        Args:
            id: Template ID
        """

    # Tasks, agents and schedules, the same way
    def task_create(self, data: dict[str, Any]) -> Future[Any]:
        """Create a new scheduled task

        Args:
            data: Task definition as a dict

        Returns:
            The created task as a dict
        """
    def task_list(self) -> Future[Any]:
        """List all scheduled tasks

        Returns:
            A dict containing the list of tasks
        """
    def task_get(self, id: str) -> Future[Any]:
        """Get a task by ID

        Args:
            id: Task ID

        Returns:
            The task as a dict
        """
    def task_update(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Update an existing task

        Args:
            id: Task ID
            data: Fields to update as a dict

        Returns:
            The updated task as a dict
        """
    def task_delete(self, id: str) -> Future[None]:
        """Delete a task by ID

        Args:
            id: Task ID
        """
    # now: an ISO 8601 timestamp, sent as written
    def task_due(self, now: str) -> Future[Any]:
        """Get tasks that are due at the given time

        Args:
            now: ISO 8601 timestamp string

        Returns:
            The tasks due at that time
        """
    def task_start(self, id: str) -> Future[Any]:
        """Start a task

        Args:
            id: Task ID

        Returns:
            The started task as a dict
        """
    def task_succeed(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Mark a task as succeeded

        Args:
            id: Task ID
            data: Result details as a dict

        Returns:
            The task as a dict
        """
    def task_fail(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Mark a task as failed

        Args:
            id: Task ID
            data: Failure details as a dict

        Returns:
            The task as a dict
        """
    def task_pause(self, id: str) -> Future[Any]:
        """Pause a task

        Args:
            id: Task ID

        Returns:
            The paused task as a dict
        """
    def task_resume(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Resume a paused task

        Args:
            id: Task ID
            data: Resume details as a dict

        Returns:
            The resumed task as a dict
        """
    def agent_create(self, data: dict[str, Any]) -> Future[Any]:
        """Create a new agent

        Args:
            data: Agent definition as a dict

        Returns:
            The created agent as a dict
        """
    def agent_list(self) -> Future[Any]:
        """List all agents

        Returns:
            A dict containing the list of agents
        """
    def agent_get(self, id: str) -> Future[Any]:
        """Get an agent by ID

        Args:
            id: Agent ID

        Returns:
            The agent as a dict
        """
    def agent_get_by_name(self, name: str) -> Future[Any]:
        """Get an agent by name

        Args:
            name: Agent name

        Returns:
            The agent as a dict
        """
    def agent_update(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Update an existing agent

        Args:
            id: Agent ID
            data: Fields to update as a dict

        Returns:
            The updated agent as a dict
        """
    def agent_delete(self, id: str) -> Future[None]:
        """Delete an agent by ID

        Args:
            id: Agent ID
        """
    def agents_by_deployment(self, deployment_id: str) -> Future[Any]:
        """Get agents by deployment ID

        Args:
            deployment_id: Deployment ID

        Returns:
            The agents of that deployment
        """
    def create_schedule(self, data: dict[str, Any]) -> Future[Any]:
        """Create a new schedule

        Args:
            data: Schedule definition as a dict
        """
    def list_schedules(self) -> Future[Any]:
        """List all schedules"""
    def get_schedule(self, id: str) -> Future[Any]:
        """Get a schedule by ID

        Args:
            id: Schedule ID
        """
    def update_schedule(self, id: str, data: dict[str, Any]) -> Future[Any]:
        """Update a schedule by ID

        Args:
            id: Schedule ID
            data: Fields to update as a dict
        """
    def delete_schedule(self, id: str) -> Future[None]:
        """Delete a schedule by ID

        Args:
            id: Schedule ID
        """
    def pause_schedule(self, id: str) -> Future[Any]:
        """Pause a schedule

        Args:
            id: Schedule ID
        """
    def resume_schedule(self, id: str) -> Future[Any]:
        """Resume a schedule

        Args:
            id: Schedule ID
        """

    # Chat sessions. collections: (collection name, field names) tuples.
    # create and branch answer as chat_message does; get, update and merge
    # answer {"session": dict, "message_count": int}.
    def create_chat_session(
        self,
        collections: Sequence[tuple[str, Sequence[str]]],
        llm_provider: str,
        llm_model: str | None = None,
        system_prompt: str | None = None,
        max_context_messages: int | None = None,
        bypass_ripple: bool | None = None,
        max_tokens: int | None = None,
        temperature: float | None = None,
        agent_id: str | None = None,
    ) -> Future[dict[str, Any]]:
        """Create a new chat session

        collections is a list of (collection name, [field names]) tuples the session draws its context from. Returns a dict with chat_id, message_id, responses, execution_time_ms and, when the server sends it, token_usage.
        """
    def branch_chat_session(
        self,
        parent_id: str,
        branch_point_idx: int,
        collections: Sequence[tuple[str, Sequence[str]]],
        llm_provider: str,
        llm_model: str | None = None,
    ) -> Future[dict[str, Any]]:
        """Branch a chat session

        The new session starts from the parent's history up to branch_point_idx. Returns the same dict as create_chat_session.
        """
    # {"sessions": [dict, ...], "total": int, "returned": int}
    def list_chat_sessions(
        self, limit: int | None = None, skip: int | None = None, sort: str | None = None
    ) -> Future[dict[str, Any]]:
        """List all chat sessions

        Returns a dict with sessions (one dict per session), total and returned.
        """
    def get_chat_session(self, chat_id: str) -> Future[dict[str, Any]]:
        """Get a chat session by ID

        Returns a dict with session and message_count.
        """
    def update_chat_session(
        self,
        chat_id: str,
        system_prompt: str | None = None,
        llm_model: str | None = None,
        title: str | None = None,
        max_context_messages: int | None = None,
        bypass_ripple: bool | None = None,
    ) -> Future[dict[str, Any]]:
        """Update a chat session

        Only the values given are changed. Returns a dict with session and message_count.
        """
    def merge_chat_sessions(
        self,
        source_chat_ids: Sequence[str],
        target_chat_id: str,
        merge_strategy: str,
        bypass_ripple: bool | None = None,
    ) -> Future[dict[str, Any]]:
        """Merge multiple chat sessions into one

        merge_strategy is one of Chronological, Summarized, LatestOnly and Interleaved. Returns a dict with session and message_count.
        """
    def delete_chat_session(self, chat_id: str) -> Future[None]:
        """Delete a chat session"""
    def compact_chat(self, chat_id: str, keep_recent: int | None = None) -> Future[dict[str, Any]]:
        """Compact a chat session's history on demand.

        Folds older messages into one summary message and marks the folded messages forgotten, so that they stop being replayed. keep_recent is how many of the most recent messages stay verbatim: None means the session's max_context_messages (or 50), 0 compacts the whole history. Returns a dict with folded (int), kept_recent (int), summary_chars (int), summary_message_id (str or None) and already_compact (bool).
        """

    # Chat messages
    def chat_message(
        self,
        chat_id: str,
        message: str,
        bypass_ripple: bool | None = None,
        force_summarize: bool | None = None,
        max_iterations: int | None = None,
        attachments: list[dict[str, Any]] | None = None,
    ) -> Future[dict[str, Any]]:
        """Send a message in an existing chat session.

        Returns a dict with chat_id, message_id, responses, execution_time_ms and, when the server sends it, token_usage.

        attachments: optional list of dicts with "mime_type" (for instance "image/png") and "data" (base64 text). Files under about 20 MB travel inline; the server routes larger ones through the provider's file interface.
        """
    def chat_message_stream(
        self,
        chat_id: str,
        message: str,
        bypass_ripple: bool | None = None,
        force_summarize: bool | None = None,
        max_iterations: int | None = None,
        attachments: list[dict[str, Any]] | None = None,
    ) -> Future[ChatStreamReceiver]:
        """Stream a chat message via SSE (Server-Sent Events).

        Returns a ChatStreamReceiver for receiving events incrementally: each recv() gives the next event as a dict, then None once the stream has ended. attachments take the same shape as for chat_message.
        """
    # {"messages": [dict, ...], "total", "skip", "returned": int} and "limit" when the server sends it
    def get_chat_session_messages(
        self, chat_id: str, limit: int | None = None, skip: int | None = None, sort: str | None = None
    ) -> Future[dict[str, Any]]:
        """Get messages from a chat session

        Returns a dict with messages (one dict per message), total, skip, returned and, when the server sends it, limit.
        """
    def get_chat_message(self, chat_id: str, message_id: str) -> Future[dict[str, Any]]:
        """Get a specific chat message by ID

        Args:
            chat_id: The chat session
            message_id: The message

        Returns:
            The message record as a dict
        """
    def update_chat_message(self, chat_id: str, message_id: str, content: str) -> Future[None]:
        """Update a specific message"""
    def delete_chat_message(self, chat_id: str, message_id: str) -> Future[None]:
        """Delete a specific message"""
    def regenerate_chat_message(self, chat_id: str, message_id: str) -> Future[dict[str, Any]]:
        """Regenerate an AI response message

        Returns the regenerated reply, in the same dict as chat_message.
        """
    def toggle_forgotten_message(self, chat_id: str, message_id: str, forgotten: bool) -> Future[None]:
        """Toggle the "forgotten" status of a message

        A forgotten message stays stored but is no longer replayed to the model.
        """

    # Completions: {"content": str}. The streamed forms take provider, model
    # and max_tokens as required arguments (None leaves each to the server).
    def raw_completion(
        self,
        system_prompt: str,
        message: str,
        provider: str | None = None,
        model: str | None = None,
        max_tokens: int | None = None,
    ) -> Future[dict[str, str]]:
        """Stateless raw LLM completion — no session, no history, no RAG.

        Passes the system prompt and the user message verbatim to the language model and returns a dict {"content": ...}. provider, model and max_tokens are optional overrides.
        """
    def raw_completion_stream(
        self, system_prompt: str, message: str, provider: str | None, model: str | None, max_tokens: int | None
    ) -> Future[dict[str, str]]:
        """Stateless raw LLM completion via SSE streaming.

        Same as raw_completion, over Server-Sent Events, which keeps the connection alive behind reverse proxies that close idle connections before the model answers. provider and model fall back to the server's defaults when None. Returns a dict {"content": ...}.
        """
    def raw_completion_stream_with_progress(
        self,
        system_prompt: str,
        message: str,
        on_token: Callable[[str], object] | None,
        provider: str | None,
        model: str | None,
        max_tokens: int | None,
    ) -> Future[dict[str, str]]:
        """Stateless raw LLM completion via SSE with per-token progress callback.

        on_token is a callable invoked with each token string, in order, on a worker thread of the client (not the event loop's thread), never after the call has been cancelled; what it raises is ignored. Returns a dict {"content": ...} once every token has been handed over.
        """

    # Stored functions: scripts by id, user functions by label. A definition
    # that does not read as a function raises RuntimeError when awaited.
    def save_function(self, script: dict[str, Any]) -> Future[str]:
        """Save a new script definition

        Args:
            function: Function definition as a dict

        Returns:
            Function ID string
        """
    def get_function(self, id: str) -> Future[dict[str, Any]]:
        """Get a script by ID

        Args:
            id: Function ID

        Returns:
            Function definition as a dict
        """
    def list_functions(self, tags: Sequence[str] | None) -> Future[list[dict[str, Any]]]:
        """List all scripts, optionally filtered by tags

        Args:
            tags: Optional list of tags to filter by

        Returns:
            List of script definitions
        """
    def update_function(self, script_id: str, data: dict[str, Any]) -> Future[None]:
        """Update an existing script

        Args:
            id: Function ID
            script: Updated script definition as a dict
        """
    def delete_function(self, id: str) -> Future[None]:
        """Delete a script by ID

        Args:
            id: Function ID
        """
    # {"records": [...], "stats": {...}}; run times are exact ints, however large.
    def call_function(
        self, script_id_or_label: str, params: dict[str, Any] | None = None
    ) -> Future[dict[str, Any]]:
        """Call a saved script by ID or label

        Args:
            script_id_or_label: Function ID or label name
            params: Optional parameters as a dict

        Returns:
            Function execution result with records and metadata
        """
    def save_user_function(self, user_function: dict[str, Any]) -> Future[str]:
        """Save a new user function definition

        Args:
            user_function: User function definition as a dict

        Returns:
            User function ID string
        """
    def get_user_function(self, label: str) -> Future[dict[str, Any]]:
        """Get a user function by label

        Args:
            label: User function label (unique identifier)

        Returns:
            User function definition as a dict
        """
    def list_user_functions(self, tags: Sequence[str] | None = None) -> Future[list[dict[str, Any]]]:
        """List all user functions, optionally filtered by tags

        Args:
            tags: Optional list of tags to filter by

        Returns:
            List of user function definitions
        """
    def update_user_function(self, label: str, user_function: dict[str, Any]) -> Future[None]:
        """Update an existing user function by label

        Args:
            label: User function label (unique identifier)
            user_function: Updated user function definition as a dict
        """
    def delete_user_function(self, label: str) -> Future[None]:
        """Delete a user function by label

        Args:
            label: User function label (unique identifier)
        """

    # Chat tools, models and embeddings. execute_tool raises the tool's own
    # error text (no context text, never RateLimitError) and gives None when
    # the server has no such endpoint.
    def submit_chat_tool_result(
        self, chat_id: str, call_id: str, success: bool, result: Any = None, error: str | None = None
    ) -> Future[None]:
        """Submit a client tool result for an in-flight SSE chat stream.

        result is any value with a JSON form (None sends no result); error describes a failed tool.
        """
    def submit_chat_tool_keepalive(self, chat_id: str, call_id: str) -> Future[None]:
        """Submit a client tool keepalive for an in-flight SSE chat stream.

        A liveness ping, not a result: it resets the server's per-tool wait deadline so that a long-running client tool is not timed out before it submits its result.
        """
    def execute_tool(self, tool_name: str, params: dict[str, Any], chat_id: str | None = None) -> Future[Any]:
        """Execute a tool via Marlune's server-side tool pipeline.

        Calls POST /api/chat/tools/execute, which runs the same tool function as the language model's tool-calling loop (collection filtering, permission enforcement, internal-collection blocking) without a language-model round trip. Returns the tool's result, or None when the server does not offer the endpoint.
        """
    def get_chat_tools(self) -> Future[list[Any]]:
        """Get all built-in server-side chat tool definitions.

        Returns a list of dicts with name, description and parameters, for planning agents that discover tools.
        """
    # {"openai": [...], "anthropic": [...], "perplexity": [...]}
    def get_chat_models(self) -> Future[dict[str, list[str]]]:
        """Get all available chat models from all providers

        Returns a dict with provider names as keys and lists of model names as values.
        """
    def get_chat_model(self, provider_name: str) -> Future[list[str]]:
        """Get available models for a specific provider

        provider_name is a provider such as "openai" or "anthropic"; returns the list of that provider's model names.
        """
    def embed(self, text: str, model: str) -> Future[list[float]]:
        """Generate embeddings for text using AI

        model is an embedding model name such as "text-embedding-3-small"; returns the text's vector as a list of floats.
        """
    def embed_batch(self, texts: Sequence[str], model: str) -> Future[list[list[float]]]:
        """Generate embeddings for multiple texts in a single batch request

        model is an embedding model name such as "text-embedding-3-small"; returns one vector per text, in order.
        """

    # Tokens
    def refresh_token(self) -> Future[str]:
        """Drops the cached token, fetches a new one with the API key and returns it."""
    def clear_token_cache(self) -> Future[None]:
        """Drops the cached token; the next operation fetches a new one. Never raises."""

    # WebSocket
    def websocket(self, ws_url: str) -> Future[WebSocketClient]:
        """Create a WebSocket connection"""

@final
class WebSocketClient:
    """Python wrapper for WebSocket Client"""

    def find_all(self, collection: str) -> Future[list[dict[str, Any]]]:
        """Find all records in a collection via WebSocket"""
    # Up to 256 unread notifications wait in the receiver; while it is full,
    # further notifications for it are dropped (the connection never waits).
    def subscribe(
        self, collection: str, filter_field: str | None = None, filter_value: str | None = None
    ) -> Future[SubscriptionReceiver]:
        """Subscribe to mutation notifications on a collection.
        Returns a SubscriptionReceiver for receiving events.
        """
    def ws_unsubscribe(self, collection: str) -> Future[None]:
        """Stop receiving mutation notifications for a collection.

        Intentional teardown: drops the local subscription (so a held
        SubscriptionReceiver stops being fed) and sends a best-effort
        `Unsubscribe` frame to the server so it stops streaming this collection
        on this connection. Safe to call for a collection that is not currently
        subscribed (no-op).
        """
    def chat_send(
        self,
        chat_id: str,
        message: str,
        client_tools: Sequence[tuple[str, str, Any]] | None = None,
        max_iterations: int | None = None,
        confirm_tools: Sequence[str] | None = None,
        exclude_tools: Sequence[str] | None = None,
    ) -> Future[ChatStreamReceiver]:
        """Send a chat message and receive streaming responses.
        Returns a ChatStreamReceiver for receiving events.
        """
    # Answered without a message id, so one such call (this or raw_completion)
    # is out at a time; the next waits for its answer at most the client's
    # time-out and then raises RuntimeError (close() resets the connection).
    def register_client_tools(self, chat_id: str, tools: Sequence[tuple[str, str, Any]]) -> Future[None]:
        """Register client-side tools for a chat session."""
    def send_tool_result(
        self, chat_id: str, call_id: str, success: bool, result: Any = None, error: str | None = None
    ) -> Future[None]:
        """Send a tool result back to the server during a chat stream."""
    def cancel_chat(self, chat_id: str) -> Future[None]:
        """Cancel an in-flight streaming chat (fire-and-forget).

        Args:
            chat_id: The chat whose generation should be cancelled.
        """
    def close(self) -> Future[None]:
        """Close the WebSocket connection and stop the dispatcher.

        Rejects any in-flight requests and tears down the socket so long-lived
        apps can release it deterministically rather than waiting for GC. After
        close() the client must not be reused. Mirrors the close()/Close()
        exposed by the other WebSocket clients.
        """
    def raw_completion(
        self,
        system_prompt: str,
        message: str,
        provider: str | None = None,
        model: str | None = None,
        max_tokens: int | None = None,
    ) -> Future[dict[str, str]]:
        """Stateless raw LLM completion via WebSocket.

        Sends a RawComplete message over the persistent WSS connection.
        Preferred over HTTP: the persistent WSS connection is already
        authenticated and won't be killed by reverse proxy timeouts.

        Args:
            system_prompt: System instructions for the LLM
            message: User message to send
            provider: LLM provider (optional)
            model: Model name (optional)
            max_tokens: Maximum tokens (optional)

        Returns:
            dict with "content" key containing the LLM response text
        """
    def ws_insert(self, collection: str, record: dict[str, Any], bypass_ripple: bool | None = None) -> Future[Any]:
        """Insert a single record via WebSocket."""
    def ws_query(
        self,
        collection: str,
        filter: dict[str, Any] | None = None,
        sort: dict[str, Any] | None = None,
        limit: int | None = None,
        skip: int | None = None,
    ) -> Future[Any]:
        """Query records via WebSocket."""
    def ws_find_by_id(self, collection: str, id: str) -> Future[Any]:
        """Find a record by ID via WebSocket."""
    def ws_update(
        self, collection: str, id: str, record: dict[str, Any], bypass_ripple: bool | None = None
    ) -> Future[Any]:
        """Update a record by ID via WebSocket."""
    def ws_delete(self, collection: str, id: str, bypass_ripple: bool | None = None) -> Future[Any]:
        """Delete a record by ID via WebSocket."""
    def ws_batch_insert(
        self, collection: str, records: list[dict[str, Any]], bypass_ripple: bool | None = None
    ) -> Future[Any]:
        """Batch insert records via WebSocket."""
    def ws_batch_delete(self, collection: str, ids: Sequence[str], bypass_ripple: bool | None = None) -> Future[Any]:
        """Batch delete records by IDs via WebSocket."""
    def ws_batch_update(
        self, collection: str, updates: Sequence[tuple[str, dict[str, Any]]], bypass_ripple: bool | None = None
    ) -> Future[Any]:
        """Batch update records (list of (id, record) pairs) via WebSocket."""
    def ws_text_search(
        self, collection: str, query: str, fields: Sequence[str] | None = None, limit: int | None = None
    ) -> Future[Any]:
        """Full-text search via WebSocket."""
    def ws_distinct_values(self, collection: str, field: str, filter: dict[str, Any] | None = None) -> Future[Any]:
        """Get distinct values for a field via WebSocket."""
    def ws_update_with_action(
        self, collection: str, id: str, action: str, field: str, value: Any = None
    ) -> Future[Any]:
        """Apply atomic field action via WebSocket."""
    def ws_create_collection(self, name: str, schema: dict[str, Any] | None = None) -> Future[Any]:
        """Create a collection via WebSocket."""
    def ws_list_collections(self) -> Future[Any]:
        """List all collections via WebSocket."""
    def ws_delete_collection(self, name: str) -> Future[Any]:
        """Delete a collection via WebSocket."""

@final
class SubscriptionReceiver:
    """Python wrapper for subscription receiver"""

    # {"collection": str, "event": str, "record_ids": list[str], "timestamp": str} and, when the
    # notification carries them, "records"; None once the subscription has ended.
    def recv(self) -> Future[dict[str, Any] | None]:
        """Receive the next mutation notification. Returns None when the subscription ends. Up to 256 unread notifications are kept: a WebSocket subscription drops those that arrive while 256 wait, an SSE subscription's stream waits for room."""

@final
class ChatStreamReceiver:
    """Python wrapper for chat stream receiver"""

    def recv(self) -> Future[dict[str, Any] | None]:
        """Receive the next chat stream event. Returns None when the stream ends."""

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
