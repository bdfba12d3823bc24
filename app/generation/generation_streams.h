#pragma once
// Streamed generation: six commands start a stream run (app/api/sse_stream.h) and return null
// at once; one handler per stream kind turns the service's events into UI events that carry
// the UI's stream id.
#include "app/api/sse_stream.h"
#include "app/core/command_args.h"

namespace orvanta::generation {

void flashcards_stream_event(StreamContext& ctx, const SseEvent& e);
void quiz_stream_event(StreamContext& ctx, const SseEvent& e);
void practice_stream_event(StreamContext& ctx, const SseEvent& e);
void games_stream_event(StreamContext& ctx, const SseEvent& e);
void notes_stream_event(StreamContext& ctx, const SseEvent& e);

// Both notes commands start their stream here.
void spawn_notes_stream(const TaskContext& parent, std::shared_ptr<AppHandle> app,
                        std::string stream_id, std::string path, Json body);

void bind_generation_stream_commands(CommandBinder& binder);

}  // namespace orvanta::generation
