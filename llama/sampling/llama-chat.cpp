// Chat templates: a fixed set of known chat formats, recognised by name or by
// tell-tale text of a model's template, written around each message.

#include "llama-impl.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace LLAMA_NS {

namespace {

// Turns a list of role and content messages into the single prompt text a model's chat format
// expects. llama_chat_apply_template takes the template from its caller or from the model's
// metadata, checks the messages and passes both to apply_chat_template. Template code is not run
// there: a chain of tests picks one built-in format, by exact name or by marker text, and writes
// the messages into a stream. The result is copied into the caller's buffer as far as it fits, and
// its full length is returned.
std::string trim(const std::string & str) {
    size_t start = 0;
    size_t end   = str.size();
    // The cast matters because isspace is undefined for negative values, which bytes of UTF-8 text
    // can be where char is signed.
    while (start < end && isspace((unsigned char) str[start])) {
        start += 1;
    }
    // Stopping at start makes a string of nothing but spaces come out empty.
    while (end > start && isspace((unsigned char) str[end - 1])) {
        end -= 1;
    }
    return str.substr(start, end - start);
}

bool contains(const std::string & text, const char * part) {
    return text.find(part) != std::string::npos;
}

// The formatted chat, or false when no known format matches.
bool apply_chat_template(const std::string & tmpl, const std::vector<const llama_chat_turn *> & chat,
                         std::string & dest, bool add_ass) {
    std::stringstream ss;
    // The tests run from top to bottom and the first match wins, so a template with markers of two
    // formats gets the earlier one. A new format has to be placed with that in mind.
    if (tmpl == "chatml" || contains(tmpl, "<|im_start|>")) {
        for (const llama_chat_turn * message : chat) {
            ss << "<|im_start|>" << message->role << "\n" << message->content << "<|im_end|>\n";
        }
        if (add_ass) {
            ss << "<|im_start|>assistant\n";
        }
    } else if (tmpl == "llama2" || contains(tmpl, "[INST]")) {
        // These switches come from the template's text. The bare name llama2 has none of the
        // markers, so it gives the plain form: system text without tags, no added spaces and no
        // trimming.
        const bool support_system_message = contains(tmpl, "<<SYS>>");
        const bool space_around_response  = contains(tmpl, "' ' + eos_token");
        const bool add_bos_inside_history = contains(tmpl, "bos_token + '[INST]");
        const bool strip_message          = contains(tmpl, "content.strip()");
        // Starts as true because the opening tag is written before the loop, which lets a system
        // message and the user message after it share one instruction. With the bare name, user
        // Hi, assistant Yo and user Ok give "[INST] Hi [/INST]Yo</s>[INST] Ok [/INST]".
        bool is_inside_turn = true;
        ss << "[INST] ";
        for (const llama_chat_turn * message : chat) {
            const std::string content = strip_message ? trim(message->content) : message->content;
            const std::string role(message->role);
            if (!is_inside_turn) {
                is_inside_turn = true;
                ss << (add_bos_inside_history ? "<s>[INST] " : "[INST] ");
            }
            if (role == "system") {
                if (support_system_message) {
                    ss << "<<SYS>>\n" << content << "\n<</SYS>>\n\n";
                } else {
                    ss << content << "\n";
                }
            } else if (role == "user") {
                // The closing tag already invites the reply, so this format does not look at
                // add_ass.
                ss << content << " [/INST]";
            } else {
                // Any role other than system and user is written as a reply and closes the turn.
                ss << (space_around_response ? " " : "") << content << (space_around_response ? " " : "") << "</s>";
                is_inside_turn = false;
            }
        }
    } else if (tmpl == "zephyr" || contains(tmpl, "<|user|>")) {
        for (const llama_chat_turn * message : chat) {
            // The role goes into the tag as given, so this format also passes on roles it does not
            // know.
            ss << "<|" << message->role << "|>" << "\n" << message->content << "<|endoftext|>\n";
        }
        if (add_ass) {
            ss << "<|assistant|>\n";
        }
    } else if (tmpl == "monarch" || contains(tmpl, "bos_token + message['role']")) {
        for (size_t i = 0; i < chat.size(); ++i) {
            // The start mark stands between messages and before the reply prompt, but not at the
            // very beginning of the text.
            ss << (i == 0 ? "" : "<s>") << chat[i]->role << "\n" << chat[i]->content << "</s>\n";
        }
        if (add_ass) {
            ss << "<s>assistant\n";
        }
    } else if (tmpl == "gemma" || contains(tmpl, "<start_of_turn>")) {
        // no system turn: the system text opens the next user turn
        std::string system_prompt;
        for (const llama_chat_turn * message : chat) {
            std::string role(message->role);
            if (role == "system") {
                // Held back until the next turn that is not the model's. System text S followed by
                // user Hi gives one user turn that holds S, a blank line and Hi.
                system_prompt = trim(message->content);
                continue;
            }
            role = role == "assistant" ? "model" : role;
            ss << "<start_of_turn>" << role << "\n";
            // Tests the role after its renaming, so an assistant turn does not pick up the system
            // text.
            if (!system_prompt.empty() && role != "model") {
                ss << system_prompt << "\n\n";
                // Cleared so that later user turns do not repeat it.
                system_prompt = "";
            }
            ss << trim(message->content) << "<end_of_turn>\n";
        }
        if (add_ass) {
            ss << "<start_of_turn>model\n";
        }
    } else if (tmpl == "orion" || contains(tmpl, "'\\n\\nAssistant: ' + eos_token")) {
        // no system turn: the system text opens the next user turn
        std::string system_prompt;
        for (const llama_chat_turn * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                system_prompt = message->content;
                continue;
            }
            if (role == "user") {
                ss << "Human: ";
                if (!system_prompt.empty()) {
                    ss << system_prompt << "\n\n";
                    system_prompt = "";
                }
                // The reply prompt is part of every user message here, so add_ass plays no role in
                // this format.
                ss << message->content << "\n\nAssistant: </s>";
            } else {
                ss << message->content << "</s>";
            }
        }
    } else if (tmpl == "openchat" || contains(tmpl, "GPT4 Correct ")) {
        for (const llama_chat_turn * message : chat) {
            std::string role(message->role);
            if (role == "system") {
                ss << message->content << "<|end_of_turn|>";
            } else {
                // The format wants capitalised role names: user becomes User and assistant becomes
                // Assistant.
                role[0] = (char) toupper((unsigned char) role[0]);
                ss << "GPT4 Correct " << role << ": " << message->content << "<|end_of_turn|>";
            }
        }
        if (add_ass) {
            ss << "GPT4 Correct Assistant:";
        }
    } else if (tmpl == "vicuna" || tmpl == "vicuna-orca" ||
               (contains(tmpl, "USER: ") && contains(tmpl, "ASSISTANT: "))) {
        for (const llama_chat_turn * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                // Both vicuna forms share this branch and differ in the system line alone. The
                // tagged form is chosen by name or by the marker in the template.
                if (tmpl == "vicuna-orca" || contains(tmpl, "SYSTEM: ")) {
                    ss << "SYSTEM: " << message->content << "\n";
                } else {
                    ss << message->content << "\n\n";
                }
            } else if (role == "user") {
                // Roles other than system, user and assistant write nothing in this format.
                ss << "USER: " << message->content << "\n";
            } else if (role == "assistant") {
                ss << "ASSISTANT: " << message->content << "</s>\n";
            }
        }
        if (add_ass) {
            ss << "ASSISTANT:";
        }
    } else if (tmpl == "deepseek" || (contains(tmpl, "### Instruction:") && contains(tmpl, "<|EOT|>"))) {
        for (const llama_chat_turn * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                // System text goes out as it stands, with no marker or line break added.
                ss << message->content;
            } else if (role == "user") {
                ss << "### Instruction:\n" << message->content << "\n";
            } else if (role == "assistant") {
                ss << "### Response:\n" << message->content << "\n<|EOT|>\n";
            }
        }
        if (add_ass) {
            ss << "### Response:\n";
        }
    } else if (tmpl == "command-r" ||
               (contains(tmpl, "<|START_OF_TURN_TOKEN|>") && contains(tmpl, "<|USER_TOKEN|>"))) {
        for (const llama_chat_turn * message : chat) {
            const std::string role(message->role);
            if (role == "system") {
                // Turns follow one another without line breaks, and the content is trimmed, so the
                // tags alone separate them.
                ss << "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>" << trim(message->content) << "<|END_OF_TURN_TOKEN|>";
            } else if (role == "user") {
                ss << "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>" << trim(message->content) << "<|END_OF_TURN_TOKEN|>";
            } else if (role == "assistant") {
                ss << "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>" << trim(message->content)
                   << "<|END_OF_TURN_TOKEN|>";
            }
        }
        if (add_ass) {
            ss << "<|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>";
        }
    } else {
        // dest is left untouched when no format matches.
        return false;
    }
    dest = ss.str();
    return true;
}

// The model's template, whole: templates of current models are often longer
// than any fixed buffer, and their markers may stand anywhere.
std::string model_template(const llama_model * model) {
    const char * key = "tokenizer.chat_template";
    char probe[1]    = {0};
    // The first call is there for its return value, the length of the whole text, which does not
    // depend on the one-byte buffer. A text of 900 bytes then gets a buffer of 901, with room for
    // the terminator.
    const int32_t n  = llama_model_meta_val_str(model, key, probe, sizeof(probe));
    // A negative result means the model has no such entry, and chatml serves as the default.
    if (n < 0) {
        return "chatml";
    }
    std::vector<char> buf((size_t) n + 1, '\0');
    llama_model_meta_val_str(model, key, buf.data(), buf.size());
    return std::string(buf.data());
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// Returns the length of the whole formatted text in bytes, without a terminator, or -1 on failure.
// A result larger than length tells the caller that the text was cut and how much room to bring
// next time; a null buf just measures.
int32_t llama_chat_apply_template(const struct llama_model * model, const char * tmpl,
                                  const struct llama_chat_turn * chat, size_t n_msg, bool add_ass, char * buf,
                                  int32_t length) {
    // The model is needed only to look up its template, so it may be null when tmpl is given. With
    // both null the assertion ends the program instead of returning -1.
    if (tmpl == nullptr) {
        GGML_ASSERT(model != nullptr);
    }
    try {
        const std::string curr_tmpl = tmpl != nullptr ? std::string(tmpl) : model_template(model);

        // Holds pointers to the caller's messages, not copies, so the array has to stay in place
        // during the call.
        std::vector<const llama_chat_turn *> chat_vec;
        chat_vec.reserve(n_msg);
        for (size_t i = 0; i < n_msg; i++) {
            // Checked before any formatting, because the formats build strings from both pointers
            // and that must not be done with null.
            if (chat[i].role == nullptr || chat[i].content == nullptr) {
                llama_log_error("%s: message %zu has no role or no content\n", __func__, i);
                return -1;
            }
            chat_vec.push_back(&chat[i]);
        }

        std::string formatted_chat;
        if (!apply_chat_template(curr_tmpl, chat_vec, formatted_chat, add_ass)) {
            return -1;
        }
        if (buf != nullptr && length > 0) {
            // strncpy pads a shorter text with zeros but adds no terminator when the text fills
            // the buffer. With 40 bytes of text and length 32, 32 bytes are copied and 40 is
            // returned, so callers should go by the returned length.
            strncpy(buf, formatted_chat.c_str(), (size_t) length);
        }
        return (int32_t) formatted_chat.size();
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return -1;
    }
}
