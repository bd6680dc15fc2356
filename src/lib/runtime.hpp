#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace korvel {

// The shared asynchronous runtime: a pool of worker threads on which detached
// tasks (the download run, the device id, the channel server and its
// connections, log forwarding) are spawned.
class Runtime {
  public:
    explicit Runtime(std::size_t threads);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Detached: nobody joins the task; it ends when it returns or the process exits.
    void spawn(std::function<void()> task) { boost::asio::post(pool_, std::move(task)); }
    boost::asio::any_io_executor executor() { return pool_.get_executor(); }
    void join();

  private:
    boost::asio::thread_pool pool_;
};

// The process-wide runtime, created on first use.
Runtime& shared_runtime();

}  // namespace korvel
