// The record callback every corpus reader delivers documents to.
#pragma once

#include <functional>
#include <string_view>

// Receives one non-empty text field value per document, in file order, on the
// reading thread. The view is valid only during the call; keep a copy if needed.
using RecordCallback = std::function<void(std::string_view record)>;
