// Prints what LibTorch itself makes of the GPU on this machine: "usable" when a CUDA device is
// available, otherwise the first line of the error LibTorch raises when a network is moved there,
// as the Torch engine moves its networks. A program of its own, so that the tests that ask keep
// LibTorch out of their own processes.
#include <torch/torch.h>

#include <exception>
#include <iostream>
#include <string>

int main() {
    std::string answer = "usable";
    if (!torch::cuda::is_available()) {
        try {
            torch::nn::Linear network(1, 1);
            network->to(torch::kCUDA);
        } catch (const std::exception& e) {
            answer = e.what();
            answer = answer.substr(0, answer.find('\n'));
        }
    }
    // Flushed now: the sanitizers' checks at exit may still end the process abnormally.
    std::cout << answer << std::endl;
    return 0;
}
