#pragma once
// The program's cryptography in one include.
#include "core/crypto/aead.hpp"
#include "core/crypto/base64.hpp"
#include "core/crypto/bytes.hpp"
#include "core/crypto/device_key.hpp"
#include "core/crypto/hash.hpp"
#include "core/crypto/key_schedule.hpp"
#include "core/crypto/p256.hpp"
