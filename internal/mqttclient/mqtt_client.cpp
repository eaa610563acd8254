#include "internal/mqttclient/mqtt_client.h"
#include "base/shared_mutex.h"

#include <mqtt/async_client.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/ascii.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/task.h"

namespace kelvane::mqttclient {

const base::Error& ErrNotConnected = base::Error::Lasting("Client is not yet connected");

Option WithAckTimeout(base::Duration d) {
    return [d](Settings& s) { s.ackTimeout = d; };
}
Option WithKeepAlive(base::Duration d) {
    return [d](Settings& s) { s.keepAlive = d; };
}
Option WithConnectTimeout(base::Duration d) {
    return [d](Settings& s) { s.connectTimeout = d; };
}
Option WithReconnectInterval(std::chrono::seconds min, std::chrono::seconds max) {
    return [min, max](Settings& s) {
        s.minReconnectInterval = min;
        s.maxReconnectInterval = max;
    };
}
Option WithInbox(std::size_t messages, std::size_t bytes) {
    return [messages, bytes](Settings& s) {
        s.inboxMessages = messages;
        s.inboxBytes = bytes;
    };
}
Option WithLimits(int maxInflight, int maxBufferedMessages) {
    return [maxInflight, maxBufferedMessages](Settings& s) {
        s.maxInflight = maxInflight;
        s.maxBufferedMessages = maxBufferedMessages;
    };
}
Option WithDisconnectTimeout(base::Duration d) {
    return [d](Settings& s) { s.disconnectTimeout = d; };
}
Option WithLogger(logging::LoggerPtr logger) {
    return [logger = std::move(logger)](Settings& s) { s.logger = logger; };
}

namespace {

const base::Error& errAckTimeout = base::Error::Lasting("timeout. No ACK received");

std::atomic<std::size_t> platformClients{0};

base::Error fromException(const std::exception& e) { return base::Error::New(e.what()); }

std::chrono::milliseconds toMillis(base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Whole seconds as the library takes them, never below one (zero would turn the keep-alive off).
int wholeSeconds(base::Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 1 ? 1 : static_cast<int>(s);
}

// What the library's callbacks and the delivery task share. The library's thread only ever takes `inboxMu`
// briefly: it never waits for the wrapper's client lock (held for a whole connect), nor for a callback of ours.
struct core {
    Settings settings;
    std::string brokerURL;
    std::string clientID;

    // Identifies the current platform client object; 0 while there is none. Events carry the generation of the
    // client that produced them and are dropped when it is no longer current.
    std::atomic<std::uint64_t> current{0};

    base::SharedMutex callbacksMu;
    MessageCallback messageCallback;
    ConnectedCallback connectedCallback;
    OverflowCallback overflowCallback;

    struct message {
        std::uint64_t generation;
        std::string topic;
        std::string payload;
    };
    struct connEvent {
        std::uint64_t generation;
        bool connected;
        std::string cause;
    };
    std::mutex inboxMu;
    std::deque<message> messages;
    std::size_t messageBytes = 0;
    // At most two: a run of alternating events has the effect of its last two.
    std::deque<connEvent> connEvents;
    // Messages dropped since the last overflow notice.
    std::size_t dropped = 0;
    base::Chan<base::Unit> wake{1};

    // Runs on the library's thread.
    void admitMessage(std::uint64_t generation, const mqtt::const_message_ptr& msg) {
        const std::string& topic = msg->get_topic();
        if (generation != current.load()) {
            settings.logger->Debugf("Message discarded - clients not matching: '%s'", base::LogText(topic));
            return;
        }
        const std::string& payload = msg->get_payload_str();
        std::size_t waiting = 0;
        std::size_t waitingBytes = 0;
        bool fits = false;
        {
            std::lock_guard lock(inboxMu);
            waiting = messages.size();
            waitingBytes = messageBytes;
            fits = waiting < settings.inboxMessages &&
                   (waiting == 0 || waitingBytes + payload.size() <= settings.inboxBytes);
            if (fits) {
                messages.push_back({generation, topic, payload});
                messageBytes += payload.size();
            } else {
                ++dropped;
            }
        }
        if (!fits) {
            settings.logger->Warnf("Inbox full (%d messages, %d bytes waiting): dropping message on topic %q", waiting,
                                   waitingBytes, base::LogText(topic));
        }
        wake.TrySend(base::Unit{});
    }

    // Runs on the library's thread.
    void admitConnEvent(std::uint64_t generation, bool connected, std::string cause) {
        if (generation != current.load()) {
            return;
        }
        {
            std::lock_guard lock(inboxMu);
            if (!connEvents.empty() && connEvents.back().connected == connected &&
                connEvents.back().generation == generation) {
                return;
            }
            connEvents.push_back({generation, connected, std::move(cause)});
            while (connEvents.size() > 2) {
                connEvents.pop_front();
            }
        }
        wake.TrySend(base::Unit{});
    }

    // The delivery task: connection events first (so "connected" precedes the messages of that connection),
    // then messages, each callback outside every lock.
    void deliverAll() {
        for (;;) {
            std::optional<connEvent> ev;
            std::optional<message> msg;
            std::size_t lost = 0;
            {
                std::lock_guard lock(inboxMu);
                if (!connEvents.empty()) {
                    ev = std::move(connEvents.front());
                    connEvents.pop_front();
                } else if (!messages.empty()) {
                    msg = std::move(messages.front());
                    messages.pop_front();
                    messageBytes -= msg->payload.size();
                } else if (dropped > 0) {
                    lost = std::exchange(dropped, 0);
                } else {
                    return;
                }
            }
            if (ev) {
                deliverConnEvent(*ev);
            } else if (msg) {
                deliverMessage(*msg);
            } else {
                deliverOverflow(lost);
            }
        }
    }

    void deliverConnEvent(const connEvent& ev) {
        ConnectedCallback cb;
        {
            std::shared_lock lock(callbacksMu);
            cb = connectedCallback;
        }
        if (!cb) {
            settings.logger->Warn("connectedCallback not set");
            return;
        }
        if (ev.generation != current.load()) {
            return;
        }
        if (ev.connected) {
            settings.logger->Info("Connected");
        } else {
            settings.logger->Warnf("Lost connection. Err: %s", ev.cause);
        }
        cb(ev.connected);
    }

    void deliverMessage(const message& m) {
        if (m.generation != current.load()) {
            settings.logger->Debugf("Message discarded - clients not matching: '%s'", base::LogText(m.topic));
            return;
        }
        settings.logger->Debugf("Incoming message: '%s'", base::LogText(m.topic));
        MessageCallback cb;
        {
            std::shared_lock lock(callbacksMu);
            cb = messageCallback;
        }
        if (!cb) {
            settings.logger->Warn("No subscription callback found");
            return;
        }
        cb(m.topic, m.payload);
    }

    void deliverOverflow(std::size_t lost) {
        settings.logger->Warnf("Inbox overflow: %d messages were dropped", lost);
        OverflowCallback cb;
        {
            std::shared_lock lock(callbacksMu);
            cb = overflowCallback;
        }
        if (cb) {
            cb(lost);
        }
    }

    void clearInbox() {
        std::lock_guard lock(inboxMu);
        messages.clear();
        messageBytes = 0;
        connEvents.clear();
        dropped = 0;
    }
};

class mqttClientWrapper : public MqttClient {
  public:
    explicit mqttClientWrapper(std::shared_ptr<core> c) : core_(std::move(c)), opts_(createMqttClientOpts()) {
        base::Go(delivery_, [c = core_] {
            while (c->wake.Recv()) {
                c->deliverAll();
            }
        });
    }

    ~mqttClientWrapper() override {
        {
            std::unique_lock lock(clientMux_);
            dropClient(0);
        }
        // Nothing waiting is delivered once destruction began (a wake-up buffered in the channel still runs once).
        core_->clearInbox();
        core_->wake.Close();
        delivery_.Wait();
    }

    mqttClientWrapper(const mqttClientWrapper&) = delete;
    mqttClientWrapper& operator=(const mqttClientWrapper&) = delete;

    base::Error Connect() override {
        const std::uint64_t disconnects = disconnects_.load();
        std::unique_lock lock(clientMux_);
        if (client_ && client_->is_connected()) {
            return {};
        }
        if (!client_) {
            if (auto err = createClient()) {
                return err;
            }
        }
        logger().Info("Connect");
        logger().Infof("Connection attempt to URL '%s'", core_->brokerURL);
        try {
            auto tok = client_->connect(opts_);
            retire(tok);
            // The library ends the attempt after its connect time-out; the margin only guards against a token that
            // is never completed. The wait is sliced so that a Disconnect, which waits for this lock, ends an
            // attempt on a broker that never answers instead of waiting out the whole time-out.
            const auto limit =
                std::chrono::steady_clock::now() + core_->settings.connectTimeout + core_->settings.disconnectTimeout;
            while (!tok->wait_for(kConnectWaitSlice)) {
                if (disconnects_.load() != disconnects) {
                    dropClient(0);
                    return base::Error::New("connection attempt ended by Disconnect");
                }
                if (std::chrono::steady_clock::now() >= limit) {
                    dropClient(0);
                    return base::Error::New("timeout. No CONNACK received");
                }
            }
            return {};
        } catch (const std::exception& e) {
            // With automatic reconnect on, the library would keep retrying a failed first connection by itself;
            // the caller owns that retry, so the attempt's client object goes.
            dropClient(0);
            return fromException(e);
        }
    }

    void Disconnect(unsigned int quiesceMillis) override {
        ++disconnects_;
        std::unique_lock lock(clientMux_);
        logger().Info("Disconnect");
        if (!client_) {
            logger().Info("MQTT client does not exist and is already disconnected");
            return;
        }
        dropClient(quiesceMillis);
    }

    base::Error Publish(const std::string& topic, int qos, bool retained, std::string_view payload) override {
        std::shared_lock lock(clientMux_);
        if (!client_) {
            return ErrNotConnected;
        }
        try {
            return waitForAck(client_->publish(topic, payload.data(), payload.size(), qos, retained));
        } catch (const std::exception& e) {
            return fromException(e);
        }
    }

    void SetCallbackHandler(MessageCallback callback) override {
        std::unique_lock lock(core_->callbacksMu);
        core_->messageCallback = std::move(callback);
    }

    void SetConnectedHandler(ConnectedCallback callback) override {
        std::unique_lock lock(core_->callbacksMu);
        core_->connectedCallback = std::move(callback);
    }

    void SetOverflowHandler(OverflowCallback callback) override {
        std::unique_lock lock(core_->callbacksMu);
        core_->overflowCallback = std::move(callback);
    }

    base::Error Subscribe(const std::string& filter, int /*qos*/) override {
        std::shared_lock lock(clientMux_);
        logger().Infof("Subscribe to topic: '%s'", filter);
        if (!client_) {
            return ErrNotConnected;
        }
        base::Error err;
        try {
            // A refusal (granted QoS 0x80) completes the token with a failure.
            err = waitForAck(client_->subscribe(filter, 1));
        } catch (const std::exception& e) {
            err = fromException(e);
        }
        if (err) {
            logger().Errorf("Could not subscribe to '%s': %v", filter, err);
        }
        return err;
    }

    base::Error Unsubscribe(const std::string& filter) override {
        std::shared_lock lock(clientMux_);
        logger().Infof("Unsubscribe topic: '%s'", filter);
        if (!client_) {
            return ErrNotConnected;
        }
        try {
            return waitForAck(client_->unsubscribe(filter));
        } catch (const std::exception& e) {
            return fromException(e);
        }
    }

  private:
    const logging::Logger& logger() const { return *core_->settings.logger; }

    mqtt::connect_options createMqttClientOpts() const {
        const Settings& s = core_->settings;
        mqtt::connect_options o;
        o.set_mqtt_version(MQTTVERSION_3_1_1);
        o.set_keep_alive_interval(wholeSeconds(s.keepAlive));
        o.set_clean_session(true);
        o.set_connect_timeout(wholeSeconds(s.connectTimeout));
        o.set_automatic_reconnect(static_cast<int>(s.minReconnectInterval.count()),
                                  static_cast<int>(s.maxReconnectInterval.count()));
        // Only the connector's dispatcher publishes, one message at a time; a higher count means unanswered
        // publications piling up, which should fail fast rather than grow.
        o.set_max_inflight(s.maxInflight);
        return o;
    }

    // Under the exclusive lock.
    base::Error createClient() {
        const Settings& s = core_->settings;
        mqtt::create_options co(MQTTVERSION_3_1_1, s.maxBufferedMessages);
        // A publication while the connection is down fails at once instead of waiting in the library's buffer:
        // the connector keeps what must be sent again.
        co.set_send_while_disconnected(false);
        std::unique_ptr<mqtt::async_client> cli;
        try {
            cli = std::make_unique<mqtt::async_client>(core_->brokerURL, core_->clientID, co, nullptr);
        } catch (const std::exception& e) {
            return fromException(e);
        }
        std::uint64_t generation = ++nextGeneration_;
        std::weak_ptr<core> weak = core_;
        cli->set_message_callback([weak, generation](const mqtt::const_message_ptr& msg) {
            if (auto c = weak.lock()) {
                c->admitMessage(generation, msg);
            }
        });
        cli->set_connected_handler([weak, generation](const std::string&) {
            if (auto c = weak.lock()) {
                c->admitConnEvent(generation, true, {});
            }
        });
        cli->set_connection_lost_handler([weak, generation](const std::string& cause) {
            if (auto c = weak.lock()) {
                c->admitConnEvent(generation, false, cause);
            }
        });
        // Called before every automatic reconnect attempt (the first attempt is logged by Connect); the
        // attempt's settings stay as they are.
        cli->set_update_connection_handler([weak, generation](mqtt::connect_data&) {
            if (auto c = weak.lock(); c && generation == c->current.load()) {
                c->settings.logger->Infof("Reconnecting clientID '%s'", c->clientID);
                c->settings.logger->Infof("Connection attempt to URL '%s'", c->brokerURL);
            }
            return true;
        });
        core_->current = generation;
        client_ = std::move(cli);
        ++platformClients;
        return {};
    }

    // Under the exclusive lock. Ends the library's work for the client within a bounded time whatever the broker
    // does, then destroys it (which ends its library threads once no client is left).
    void dropClient(unsigned int quiesceMillis) {
        if (!client_) {
            return;
        }
        core_->current = 0;
        try {
            auto tok = client_->disconnect(static_cast<int>(quiesceMillis));
            retire(tok);
            tok->wait_for(std::chrono::milliseconds(quiesceMillis) + toMillis(core_->settings.disconnectTimeout));
        } catch (const std::exception& e) {
            // Not connected (the connection is down or was never made): nothing to end on the wire.
            logger().Debugf("Disconnect: %s", e.what());
        }
        client_.reset();
        --platformClients;
    }

    // The library signals a token's waiters and only then lets go of the token, so the last reference must not
    // go right after a wait: completed tokens are kept until several later operations have replaced them.
    void retire(const mqtt::token_ptr& tok) {
        mqtt::token_ptr old;
        std::lock_guard lock(retiredMu_);
        retired_.push_back(tok);
        if (retired_.size() > kRetiredTokens) {
            old = std::move(retired_.front());
            retired_.pop_front();
        }
    }

    base::Error waitForAck(const mqtt::token_ptr& tok) {
        retire(tok);
        try {
            if (!tok->wait_for(toMillis(core_->settings.ackTimeout))) {
                return errAckTimeout;
            }
        } catch (const std::exception& e) {
            return fromException(e);
        }
        return {};
    }

    std::shared_ptr<core> core_;
    base::WaitGroup delivery_;
    mqtt::connect_options opts_;
    base::SharedMutex clientMux_;
    std::unique_ptr<mqtt::async_client> client_;
    std::uint64_t nextGeneration_ = 0;
    static constexpr std::size_t kRetiredTokens = 16;
    static constexpr std::chrono::milliseconds kConnectWaitSlice{50};
    // Disconnect calls so far: a Connect begun before one of them gives up its attempt.
    std::atomic<std::uint64_t> disconnects_{0};
    std::mutex retiredMu_;
    std::deque<mqtt::token_ptr> retired_;
};

}  // namespace

std::size_t PlatformClients() { return platformClients.load(); }

MqttClientPtr NewMqttClientWrapper(const std::string& brokerURL, const std::string& clientID,
                                   const std::vector<Option>& options) {
    auto c = std::make_shared<core>();
    for (const auto& o : options) {
        o(c->settings);
    }
    if (!c->settings.logger) {
        static const logging::LoggerPtr unitLogger = logging::NewLogger("MqttClient");
        c->settings.logger = unitLogger;
    }
    c->brokerURL = brokerURL;
    c->clientID = clientID;
    return std::make_shared<mqttClientWrapper>(std::move(c));
}

}  // namespace kelvane::mqttclient
