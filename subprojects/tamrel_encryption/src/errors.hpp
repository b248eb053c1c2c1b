// Errors of the encryption layer (tamrel_enc) and of the database model (tamrel_data).
//
// They are plain value classes, not standard exceptions: a handler for std::exception does
// not catch them. Catch a concrete class, or a whole family through tamrel_enc::EncryptionError
// or tamrel_data::EncryptedDBError, by reference; decide by class, never by code or message.
// Storage, base64 and one-time password code throw std::runtime_error types of their own.
#pragma once

#include <string>

namespace tamrelsafe {

// The text a C99 vsnprintf produces into an 8192-byte buffer: longer results are cut to
// their first 8191 characters.
inline constexpr std::size_t kFormattedTextBufferBytes = 8192;
[[nodiscard]] std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Base of every database and encryption error: a machine code, the message template and
// the finished message. Never thrown itself.
class SimpleTemplateException {
public:
    std::string code;
    std::string message_template;
    std::string message;

protected:
    SimpleTemplateException(std::string code_text, std::string template_text, std::string message_text);
};

}  // namespace tamrelsafe

namespace tamrel_enc {

class EncryptionError : public tamrelsafe::SimpleTemplateException {
protected:
    using SimpleTemplateException::SimpleTemplateException;
};

// "decryption_failed": authentication failed, or the input is no well-formed sealed text.
class DecryptionError : public EncryptionError {
public:
    DecryptionError();
};

// "invalid_key": a key that is not 32 bytes, or a salt that gives no container header.
class InvalidKeyError : public EncryptionError {
public:
    InvalidKeyError();
};

// "key_derivation_failed": a salt of an unknown form, or Argon2id failed.
class KeyDerivationError : public EncryptionError {
public:
    KeyDerivationError();

protected:
    using EncryptionError::EncryptionError;
};

// "unsupported_salt": a salt of a later key version, made by a newer program.
class UnsupportedSaltError : public KeyDerivationError {
public:
    UnsupportedSaltError();
};

// "initialization_failed": libsodium could not be initialised.
class InitializationError : public EncryptionError {
public:
    InitializationError();
};

}  // namespace tamrel_enc

namespace tamrel_data {

class EncryptedDBError : public tamrelsafe::SimpleTemplateException {
protected:
    using SimpleTemplateException::SimpleTemplateException;
};

// "clock_wrong": the system clock is before 2021, so no new log line can be timed. It has a
// fixed message and no template.
class ClockWrong : public EncryptedDBError {
public:
    ClockWrong();
};

class EntryDoesNotExist : public EncryptedDBError {
public:
    EntryDoesNotExist(const std::string& entry_name, const std::string& database_name);
};

class EntryAlreadyExists : public EncryptedDBError {
public:
    EntryAlreadyExists(const std::string& entry_name, const std::string& database_name);
};

class PropertyDoesNotExist : public EncryptedDBError {
public:
    PropertyDoesNotExist(const std::string& property_name, const std::string& entry_name);
};

class EntryAlreadyHasProperty : public EncryptedDBError {
public:
    EntryAlreadyHasProperty(const std::string& property_name, const std::string& entry_name);
};

// The action of a log line: the text that was read, or a number written in decimal.
class InvalidActionType : public EncryptedDBError {
public:
    explicit InvalidActionType(int action);
    explicit InvalidActionType(const std::string& action);
};

class DatabaseLoadError : public EncryptedDBError {
public:
    DatabaseLoadError();
};

}  // namespace tamrel_data
