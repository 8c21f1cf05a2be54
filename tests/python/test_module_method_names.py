"""The public methods of each class, against the one list of what the module
offers. Families still being built are listed apart in NOT_BUILT_YET: the test
checks everything else now, and fails once one of them appears, so that its
names move into the checked list as they land."""

import _marlune_client as native

CLIENT = """
    new websocket subscribe_sse
    insert update upsert delete update_with_action update_with_action_sequence restore_deleted
    find_by_id find_by_id_with_projection find find_one find_all paginate count_documents exists
    batch_insert batch_update batch_delete
    list_collections list_user_collections collection_exists create_collection delete_collection
    restore_collection get_collection get_schema
    search text_search hybrid_search distinct_values health health_status refresh_token clear_token_cache
    kv_set kv_get kv_delete kv_exists kv_clear kv_find kv_query kv_batch_get kv_batch_set kv_batch_delete
    kv_link kv_unlink kv_get_links
    begin_transaction get_transaction_status commit_transaction rollback_transaction create_savepoint
    rollback_to_savepoint release_savepoint
    chat_message chat_message_stream create_chat_session branch_chat_session list_chat_sessions
    get_chat_session update_chat_session merge_chat_sessions delete_chat_session get_chat_session_messages
    get_chat_message update_chat_message delete_chat_message regenerate_chat_message toggle_forgotten_message
    compact_chat submit_chat_tool_result submit_chat_tool_keepalive execute_tool get_chat_tools
    get_chat_models get_chat_model raw_completion raw_completion_stream raw_completion_stream_with_progress
    embed embed_batch
    save_function get_function list_functions update_function delete_function call_function
    save_user_function get_user_function list_user_functions update_user_function delete_user_function
    goal_create goal_list goal_get goal_update goal_delete goal_search goal_complete goal_approve goal_reject
    goal_step_start goal_step_complete goal_step_fail
    goal_template_create goal_template_list goal_template_get goal_template_update goal_template_delete
    task_create task_list task_get task_update task_delete task_due task_start task_succeed task_fail
    task_pause task_resume
    agent_create agent_list agent_get agent_get_by_name agent_update agent_delete agents_by_deployment
    create_schedule list_schedules get_schedule update_schedule delete_schedule pause_schedule resume_schedule
""".split()

WEBSOCKET_CLIENT = """
    find_all subscribe ws_unsubscribe chat_send register_client_tools send_tool_result cancel_chat close
    raw_completion ws_insert ws_query ws_find_by_id ws_update ws_delete ws_batch_insert ws_batch_delete
    ws_batch_update ws_text_search ws_distinct_values ws_update_with_action ws_create_collection
    ws_list_collections ws_delete_collection
""".split()

METHODS = {
    "Client": CLIENT,
    "WebSocketClient": WEBSOCKET_CLIENT,
    "SubscriptionReceiver": ["recv"],
    "ChatStreamReceiver": ["recv"],
}

# Built elsewhere now; remove a name here when its method lands.
NOT_BUILT_YET = {
    "Client": set(),
    "WebSocketClient": set(),
    "SubscriptionReceiver": set(),
    "ChatStreamReceiver": set(),
}


def public_methods(cls):
    return {name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))}


def test_the_lists_hold_each_name_once():
    assert len(CLIENT) == len(set(CLIENT)) == 137
    assert len(WEBSOCKET_CLIENT) == len(set(WEBSOCKET_CLIENT)) == 23
    for owner, names in NOT_BUILT_YET.items():
        assert names <= set(METHODS[owner]), owner


def test_each_class_has_exactly_the_methods_built_so_far():
    for owner, names in METHODS.items():
        have = public_methods(getattr(native, owner))
        expected = set(names) - NOT_BUILT_YET[owner]
        assert sorted(expected - have) == [], f"{owner}: missing"
        assert sorted(have - set(names)) == [], f"{owner}: not in the list"
        landed = have & NOT_BUILT_YET[owner]
        assert sorted(landed) == [], f"{owner}: built now, remove from NOT_BUILT_YET"
