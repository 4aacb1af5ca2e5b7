// SPDX-License-Identifier: MIT
// The membership contract of the RLN tests: a depth-20 Poseidon tree of the
// leaves Poseidon(idCommitment, userMessageLimit), filled left to right, with
// the six functions the node calls. Registration emits two other events before
// MembershipRegistered, so that the event is the receipt's third log entry.
pragma solidity ^0.8.20;

interface IPoseidon2 {
    function poseidon(uint256[2] calldata input) external pure returns (uint256);
}

contract Membership {
    uint256 private constant DEPTH = 20;
    IPoseidon2 private immutable hasher;
    uint256 public maxMembershipRateLimit;
    uint256 public nextFreeIndex;
    mapping(uint256 => bool) private members;
    // level => position => node; an unset node is the empty subtree's root.
    mapping(uint256 => mapping(uint256 => uint256)) private nodes;
    uint256[DEPTH + 1] private zeros;

    event MembershipRequested(uint256 idCommitment);
    event RateLimitAccepted(uint256 userMessageLimit);
    event MembershipRegistered(uint256 idCommitment, uint256 rateCommitment, uint32 index);

    constructor(address poseidon, uint256 maxRateLimit) {
        hasher = IPoseidon2(poseidon);
        maxMembershipRateLimit = maxRateLimit;
        for (uint256 l = 0; l < DEPTH; l++) zeros[l + 1] = hasher.poseidon([zeros[l], zeros[l]]);
    }

    function node(uint256 level, uint256 position) private view returns (uint256) {
        uint256 v = nodes[level][position];
        return v == 0 ? zeros[level] : v;
    }

    function root() external view returns (uint256) {
        return node(DEPTH, 0);
    }

    function getMerkleProof(uint40 index) external view returns (uint256[20] memory path) {
        for (uint256 l = 0; l < DEPTH; l++) path[l] = node(l, (uint256(index) >> l) ^ 1);
    }

    function isInMembershipSet(uint256 idCommitment) external view returns (bool) {
        return members[idCommitment];
    }

    function register(uint256 idCommitment, uint32 userMessageLimit, uint256[] calldata idCommitmentsToErase)
        external
    {
        require(idCommitmentsToErase.length == 0, "erasing is not supported");
        require(userMessageLimit > 0 && userMessageLimit <= maxMembershipRateLimit, "rate limit out of range");
        require(!members[idCommitment], "already a member");
        require(nextFreeIndex < (1 << DEPTH), "tree full");
        emit MembershipRequested(idCommitment);
        emit RateLimitAccepted(userMessageLimit);
        uint256 index = nextFreeIndex++;
        members[idCommitment] = true;
        uint256 leaf = hasher.poseidon([idCommitment, uint256(userMessageLimit)]);
        uint256 h = leaf;
        uint256 p = index;
        nodes[0][p] = h;
        for (uint256 l = 0; l < DEPTH; l++) {
            h = (p & 1) == 0 ? hasher.poseidon([h, node(l, p + 1)]) : hasher.poseidon([node(l, p - 1), h]);
            p >>= 1;
            nodes[l + 1][p] = h;
        }
        emit MembershipRegistered(idCommitment, leaf, uint32(index));
    }
}
